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

// Whether `name` is already in the wire form: printable ASCII in which
// every "&" starts "&-" or a shift run that decodes to characters outside
// printable ASCII with no stray bits, as an encoder writes it.
bool is_modified_utf7(std::string_view name);

// The name the server knows: a name already in the wire form (a folder's
// path as LIST gave it) unchanged, any other name encoded. "Tom &- Jerry"
// and "Tom & Jerry" both give "Tom &- Jerry".
std::string mailbox_wire_name(std::string_view name);

}  // namespace kiv::imap
