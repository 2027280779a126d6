"""Shell link files for the tests ([MS-SHLLINK]): the property store block
([MS-PROPSTORE]) that carries System.AppUserModel.ID, which Windows Installer writes
into a shortcut from the MSI's MsiShortcutProperty table and Wine's msiexec does not.

    with_app_user_model_id(link_bytes, "Olvio.Garcom") -> link bytes
"""
import struct

# {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} as it lies in the file, and its property 5.
APP_USER_MODEL_FORMAT = bytes.fromhex("55284C9F799F394BA8D0E1D42DE1D5F3")
APP_USER_MODEL_ID = 5
PROPERTY_STORE_SIGNATURE = 0xA0000009
VT_LPWSTR = 0x1F


def string_value(property_id, text):
    characters = (text + "\0").encode("utf-16-le")
    body = struct.pack("<IBHHI", property_id, 0, VT_LPWSTR, 0, len(characters) // 2) + characters
    body += b"\0" * (-len(body) % 4)
    return struct.pack("<I", 4 + len(body)) + body


def property_store_block(values, format_id=APP_USER_MODEL_FORMAT):
    storage_body = struct.pack("<I", 0x53505331) + format_id + b"".join(values) + struct.pack("<I", 0)
    storage = struct.pack("<I", 4 + len(storage_body)) + storage_body
    body = struct.pack("<I", PROPERTY_STORE_SIGNATURE) + storage + struct.pack("<I", 0)
    return struct.pack("<I", 4 + len(body)) + body


def extra_data_at(link):
    """Where the ExtraData blocks of a link start."""
    header_size, flags = struct.unpack_from("<I16xI", link, 0)
    at = header_size
    if flags & 0x1:
        at += 2 + struct.unpack_from("<H", link, at)[0]
    if flags & 0x2:
        at += struct.unpack_from("<I", link, at)[0]
    unit = 2 if flags & 0x80 else 1
    for bit in (0x4, 0x8, 0x10, 0x20, 0x40):
        if flags & bit:
            at += 2 + unit * struct.unpack_from("<H", link, at)[0]
    return at


def with_app_user_model_id(link, app_id):
    """The link with a property store carrying app_id as its first extra block."""
    at = extra_data_at(link)
    return link[:at] + property_store_block([string_value(APP_USER_MODEL_ID, app_id)]) + link[at:]
