// The direct Gmail route: Gmail's SMTP addresses from a public
// DNS-over-HTTPS resolver (JSON form) instead of the system resolver, kept
// only when they are public IPv4 A records of Gmail's SMTP host, tried in
// ascending order with a per-attempt and an overall time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_error.h"

namespace kiv::smtp {

using mail::MailError;

struct DnsAnswer {
  std::string name;
  std::uint16_t type = 0;
  std::string data;
};

inline constexpr std::string_view kDohOrigin = "https://dns.google";
inline constexpr std::size_t kDohMaxBody = 16'384;
inline constexpr std::string_view kGmailResolutionFailed = "Gmail SMTP address resolution failed";
inline constexpr std::string_view kGmailDirectFailed = "Gmail SMTP direct connection failed";
inline constexpr std::string_view kGmailDirectTimeout = "Gmail SMTP direct connection timeout";

// The address (host order) when the answer is an A record of Gmail's SMTP
// host holding a dotted-decimal public IPv4 address.
std::optional<std::uint32_t> select_gmail_answer_address(const DnsAnswer& answer);

// The resolver's reply body to the sorted, distinct address list.
std::expected<std::vector<std::uint32_t>, MailError> resolve_gmail_smtp(std::string_view body);

std::string format_ipv4(std::uint32_t address);

struct GmailDirectOptions {
  std::string resolver_origin = std::string(kDohOrigin);
  std::optional<std::filesystem::path> ca_file;  // tests: trust only this CA
  std::chrono::milliseconds lookup_limit{8'000};
  std::chrono::milliseconds attempt_limit{3'000};
  std::chrono::milliseconds total_limit{10'000};
};

// GET <origin>/resolve for Gmail's SMTP host: no proxy, HTTPS only, no
// redirects, 8 seconds, at most 16384 bytes of body.
std::expected<std::vector<std::uint32_t>, MailError> lookup_gmail_smtp(
    const GmailDirectOptions& options);

}  // namespace kiv::smtp
