// A journal file the AI back end could not use at start-up: it did not
// open, or SQLite's check found it damaged. The journal is what keeps a
// guarded send to one dispatch, so the AI features stay off while it is
// unusable; the mail client runs on, and the user may move the file aside
// (renamed, never deleted) to start a fresh journal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::ai {

struct JournalProblem {
  std::filesystem::path file;
  std::string reason;  // SQLite's or the file system's own text

  bool operator==(const JournalProblem&) const = default;
};

// What an AI command answers while the features are off for that reason.
inline constexpr std::string_view kJournalUnusableMessage =
    "AI 功能已停用：AI 执行记录文件无法使用，请按窗口顶部的提示处理。";
// The fresh start asked for while the journal is in use.
inline constexpr std::string_view kJournalInUse = "AI 执行记录正常，无需移开";
// The damaged files could not be renamed.
inline constexpr std::string_view kJournalNotMoved = "无法移开损坏的 AI 执行记录文件";

}  // namespace kiv::ai
