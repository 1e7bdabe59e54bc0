// The revision this executable was built from: the first seven hexadecimal
// digits of the checkout's HEAD at build time, or "unknown".
#pragma once

extern const char* const kBuildCommit;
