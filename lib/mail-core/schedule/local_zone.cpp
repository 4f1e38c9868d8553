/*
 * Converts between Unix seconds and a local day plus second of day with the date library's zone
 * rules. The zone is looked up once, when the object is made, and kept as a plain pointer. A
 * failed lookup leaves it null, which both conversions treat as offset zero. `split` and `join`
 * check their range first and turn library exceptions into an empty result; `month_day_time`
 * formats what `split` gives.
 */
#include "mail-core/schedule/local_zone.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/core.h>

#include <chrono>

namespace kiv::mail {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the date library's
// arithmetic stays exact well inside these, and no calendar needs more.
constexpr int64_t kMinUnix = -62135596800;
constexpr int64_t kMaxUnix = 253402300799;
constexpr int64_t kMinDay = kMinUnix / 86400;
constexpr int64_t kMaxDay = kMaxUnix / 86400;

const date::time_zone* locate(std::string_view name) {
  try {
    return name.empty() ? date::current_zone() : date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

LocalZone LocalZone::machine() { return LocalZone(locate("")); }

LocalZone LocalZone::named(std::string_view name) {
  // An empty name is caught here because `locate` would take it as a request for the machine's
  // zone.
  return LocalZone(name.empty() ? nullptr : locate(name));
}

std::optional<LocalDayTime> LocalZone::split(int64_t unix) const {
  if (unix < kMinUnix || unix > kMaxUnix) return std::nullopt;
  int64_t local = unix;
  if (zone_ != nullptr) {
    try {
      date::sys_seconds at{std::chrono::seconds{unix}};
      local += zone_->get_info(at).offset.count();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Rounds down, not toward zero, so that the second stays in 0 to 86399: local -1 gives day -1
  // and second 86399.
  int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  return LocalDayTime{day, static_cast<int32_t>(local - day * 86400)};
}

std::optional<int64_t> LocalZone::join(int64_t day, int32_t second) const {
  // Bounding the day before the multiplication keeps `day * 86400` from overflowing.
  if (day < kMinDay || day > kMaxDay || second < 0 || second >= 86400) return std::nullopt;
  const int64_t wall = day * 86400 + second;
  if (zone_ == nullptr) return wall;
  date::local_info info;
  try {
    info = zone_->get_info(date::local_seconds{std::chrono::seconds{wall}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // In a gap `first` is the offset in force before it; in an overlap
  // `first` gives the earlier instant.
  return wall - info.first.offset.count();
}

std::string LocalZone::month_day_time(int64_t unix) const {
  auto local = split(unix);
  if (!local) return {};
  date::year_month_day ymd{date::sys_days{date::days{local->day}}};
  return fmt::format("{:02}-{:02} {:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), local->second / 3600,
                     local->second % 3600 / 60);
}

}  // namespace kiv::mail
