/*
 * Reads the manifest's nested records through RecordReader and flattens them into one pin. The
 * read functions return plain values and no errors; a fault in any of them surfaces at the single
 * finish() call, so nothing read may be used before that has passed.
 */
#include "mail-ai/corehost/core_manifest.h"

#include "base/json.h"

namespace kiv::ai {
namespace {

using json::RecordReader;

struct Pack {
  std::string profile, pack_id, version, content_sha256, core_contract, tool_contract;
};
struct Binding {
  std::string contract, profile;
  Pack pack;
};
struct Binary {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The calls name members but give no positions, so for a record in array form their order is what
// ties each value to its name. Keep it equal to the declared order, here and in the other readers.
Pack read_pack(RecordReader& r) {
  Pack p;
  p.profile = r.required<std::string>("profile");
  p.pack_id = r.required<std::string>("pack_id");
  p.version = r.required<std::string>("version");
  p.content_sha256 = r.required<std::string>("content_sha256");
  p.core_contract = r.required<std::string>("core_contract");
  p.tool_contract = r.required<std::string>("tool_contract");
  return p;
}

Binding read_binding(RecordReader& r) {
  Binding b;
  b.contract = r.required<std::string>("contract");
  b.profile = r.required<std::string>("profile");
  b.pack = r.required_record("pack", "ExternalPack", read_pack);
  return b;
}

Binary read_binary(RecordReader& r) {
  Binary b;
  b.name = r.required<std::string>("name");
  b.bytes = r.required<std::uint64_t>("bytes");
  b.sha256 = r.required<std::string>("sha256");
  return b;
}

}  // namespace

std::expected<TrustedCorePin, std::string> parse_core_manifest(std::string_view bytes) {
  auto document = json::parse_document(bytes);
  if (!document) return std::unexpected(document.error().message);
  RecordReader r(*document, "ExternalManifest");
  std::string core_commit = r.required<std::string>("core_commit");
  Binary binary = r.required_record("binary", "ExternalBinary", read_binary);
  Binding binding = r.required_record("binding", "ExternalBinding", read_binding);
  // Closes the outer record: members that were not asked for are refused here, and the strings
  // read above are dropped on a fault.
  if (auto done = r.finish(json::Unknown::refuse); !done) {
    return std::unexpected(done.error().message);
  }
  // Filled by position. Nearly all values are strings, so two swapped lines would still compile
  // and only show as a pin that never matches.
  return TrustedCorePin{core_commit,
                        binary.name,
                        binary.bytes,
                        binary.sha256,
                        binding.contract,
                        binding.profile,
                        binding.pack.profile,
                        binding.pack.pack_id,
                        binding.pack.version,
                        binding.pack.content_sha256,
                        binding.pack.core_contract,
                        binding.pack.tool_contract};
}

}  // namespace kiv::ai
