// The blocking bodies of the file tools (hover, check_file, edit_file) and
// the plain-text rendering of published diagnostics.
//
// Threads: each body runs on a blocking-pool thread for as long as it
// takes (check_file up to its family's deadline, hover up to its retry
// window plus one request); any number may run at once, also on one
// session and one document. The bodies take the session's locks only
// through its operations and its read helpers, one at a time, and hold none
// while they sleep. format_diags is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "support/json.h"
#include "support/result.h"

namespace server {

// The hover text at the zero-based position, or "no hover at {line}:{char}"
// when the server gave none within the family's hover window.
tessary::Result<std::string> hover_impl(session::LspSession& session, std::string_view file,
                                        std::uint32_t line, std::uint32_t character);

// The file's diagnostics once the server has published them for the
// document as last sent and they have settled; at the family's deadline,
// what is stored with a warning line.
tessary::Result<std::string> check_file_impl(session::LspSession& session, std::string_view file);

// Sends `content` as the document's new text; the disk is not written.
tessary::Result<std::string> edit_file_impl(session::LspSession& session, std::string_view file,
                                            std::string content);

// "count={n}\n" and one "sev={} code={} {line}:{char} {message}\n" per item.
std::string format_diags(const std::vector<tessary::Json>& diagnostics);

}  // namespace server
