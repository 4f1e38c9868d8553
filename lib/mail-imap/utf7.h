// Modified UTF-7 of IMAP mailbox names: the wire form of names with
// characters outside printable ASCII.
#pragma once

#include <string>
#include <string_view>

namespace kiv::imap {

// The display name of a raw mailbox name. Never fails: a run that does not
// decode is kept as its own characters.
std::string decode_modified_utf7(std::string_view raw);

// The wire form of a UTF-8 name; ill-formed UTF-8 encodes as U+FFFD.
std::string encode_modified_utf7(std::string_view name);

}  // namespace kiv::imap
