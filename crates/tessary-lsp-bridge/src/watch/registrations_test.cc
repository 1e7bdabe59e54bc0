// What one server's watcher registrations may cost: every file event is
// matched against every alternative of every pattern held.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "watch/watch.h"

namespace watch {
namespace {

using namespace std::chrono_literals;

Json registration(const std::string& id, const std::vector<std::string>& patterns) {
  Json watchers = Json::array();
  for (const auto& p : patterns) watchers.push_back(Json{{"globPattern", p}, {"kind", 7}});
  return Json{{"registrations",
               Json::array({Json{{"id", id},
                                 {"method", "workspace/didChangeWatchedFiles"},
                                 {"registerOptions", Json{{"watchers", watchers}}}}})}};
}

// 256 alternatives each, none of which matches the events below.
std::string wide_pattern(int n) {
  return "**/w" + std::to_string(n) + "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}.txt";
}

// 20,000 watchers of 256 alternatives each once cost 42 s of processor
// time for 200 file creations. The server's patterns together are bounded:
// those beyond the bound are refused, each with its reason, and matching
// stays cheap.
TEST(RegistrationsTest, TheServersPatternsTogetherAreBounded) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 20000; ++i) patterns.push_back(wide_pattern(i));
  Registrations regs;
  std::vector<std::string> refused;
  ASSERT_TRUE(regs.add(registration("w", patterns), &refused));
  EXPECT_LE(regs.alternatives(), Registrations::kMaxAlternatives);
  EXPECT_EQ(regs.alternatives(), Registrations::kMaxAlternatives / 256 * 256);
  ASSERT_EQ(refused.size(), patterns.size() - Registrations::kMaxAlternatives / 256);
  EXPECT_NE(refused.front().find("more than 4096 alternatives"), std::string::npos) << refused.front();

  // Not a timing goal: before the bound this took about 40 s.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    const std::string name = "/root/w/file" + std::to_string(i) + ".py";
    EXPECT_FALSE(regs.wants(FileEvent{name, Change::kCreated}, name.substr(8)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(regs.wants(FileEvent{"/root/w/w3abababab.txt", Change::kCreated}, "w3abababab.txt"));

  // A second registration finds no room; replacing the first frees it, and
  // unregistering gives it all back.
  refused.clear();
  EXPECT_FALSE(regs.add(registration("v", {wide_pattern(0)}), &refused));
  EXPECT_EQ(refused.size(), 1u);
  refused.clear();
  EXPECT_TRUE(regs.add(registration("w", {"**"}), &refused));
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(regs.alternatives(), 1u);
  EXPECT_TRUE(regs.add(registration("v", {wide_pattern(0)}), &refused));
  EXPECT_EQ(regs.alternatives(), 257u);
  regs.remove(Json{{"unregisterations",
                    Json::array({Json{{"id", "w"}, {"method", "workspace/didChangeWatchedFiles"}},
                                 Json{{"id", "v"}, {"method", "workspace/didChangeWatchedFiles"}}})}});
  EXPECT_TRUE(regs.empty());
  EXPECT_EQ(regs.alternatives(), 0u);
}

// A pattern refused on its own bounds does not stop the others, and the
// caller learns why.
TEST(RegistrationsTest, APatternBeyondItsBoundsIsRefusedWithItsReason) {
  Registrations regs;
  std::vector<std::string> refused;
  ASSERT_TRUE(regs.add(registration("w", {std::string(40000, '{') + std::string(40000, '}'),
                                          "{{{{{{{{{x}}}}}}}}}", "**/*.py"}),
                       &refused));
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("longer than"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find("nests braces"), std::string::npos) << refused[1];
  EXPECT_TRUE(regs.wants(FileEvent{"/w/a.py", Change::kChanged}, "a.py"));
}

}  // namespace
}  // namespace watch
