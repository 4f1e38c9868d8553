"""Reads one message with Python's email package and prints what an
independent parser sees: decoded headers, the part tree, text contents,
attachment file names and the SHA-256 of each attachment's bytes."""
import email
import email.policy
import hashlib
import json
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)

defects = [type(d).__name__ for part in msg.walk() for d in part.defects]


def addresses(name):
    header = msg.get(name)
    if header is None:
        return None
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def tree(part):
    node = {"type": part.get_content_type()}
    if part.is_multipart():
        node["parts"] = [tree(p) for p in part.iter_parts()]
    elif part.get_content_disposition() == "attachment":
        data = part.get_payload(decode=True)
        node["filename"] = part.get_filename()
        node["sha256"] = hashlib.sha256(data).hexdigest()
        node["size"] = len(data)
    else:
        node["charset"] = part.get_content_charset()
        node["text"] = part.get_content()
    return node


print(json.dumps({
    "subject": str(msg["subject"]) if msg["subject"] is not None else None,
    "from": addresses("from"),
    "to": addresses("to"),
    "cc": addresses("cc"),
    "bcc": addresses("bcc"),
    "message_id": msg["message-id"],
    "date": str(msg["date"]) if msg["date"] is not None else None,
    "mime_version": msg["mime-version"],
    "defects": defects,
    "body": tree(msg),
}, ensure_ascii=False, sort_keys=True))
