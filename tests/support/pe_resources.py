"""A reader of a Windows executable's resources (the PE format's .rsrc tree), for the
tests: the manifest, the icon groups and their images, the version block.

    resources(path) -> {(type, name, language): bytes}
    icon_group(data) -> [(width, height, bit_count, icon_id)]
    version_info(data) -> (fixed: dict, strings: {(block, key): text}, translations)
"""
import struct

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
RESOURCE_DIRECTORY = 2  # index in the optional header's data directories


class NotPe(ValueError):
    pass


def _sections(data):
    if data[:2] != b"MZ":
        raise NotPe("no MZ header")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotPe("no PE signature")
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    rva, size = struct.unpack_from("<II", data, directories + 8 * RESOURCE_DIRECTORY)
    sections = []
    table = optional + optional_size
    for i in range(count):
        name, virtual_size, address, raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), address, max(virtual_size, raw_size), raw_at))
    return sections, rva, size


def section_names(path):
    with open(path, "rb") as f:
        return [name for name, *_ in _sections(f.read())[0]]


def resources(path):
    with open(path, "rb") as f:
        data = f.read()
    sections, root_rva, size = _sections(data)
    if root_rva == 0 or size == 0:
        return {}

    def at(rva):
        for _, address, length, raw_at in sections:
            if address <= rva < address + length:
                return raw_at + rva - address
        raise NotPe(f"RVA {rva:#x} in no section")

    root = at(root_rva)

    def name_of(entry_name):
        if entry_name & 0x80000000 == 0:
            return entry_name
        offset = root + (entry_name & 0x7FFFFFFF)
        (length,) = struct.unpack_from("<H", data, offset)
        return data[offset + 2:offset + 2 + 2 * length].decode("utf-16-le")

    def entries(offset):
        named, numbered = struct.unpack_from("<12xHH", data, offset)
        for i in range(named + numbered):
            entry_name, target = struct.unpack_from("<II", data, offset + 16 + 8 * i)
            yield name_of(entry_name), target

    found = {}
    for kind, kind_target in entries(root):
        for name, name_target in entries(root + (kind_target & 0x7FFFFFFF)):
            for language, leaf in entries(root + (name_target & 0x7FFFFFFF)):
                rva, length = struct.unpack_from("<II", data, root + leaf)
                offset = at(rva)
                found[(kind, name, language)] = data[offset:offset + length]
    return found


def of_type(found, kind):
    return {(name, language): data for (k, name, language), data in found.items() if k == kind}


def icon_group(data):
    """GRPICONDIR: its entries' sizes (0 meaning 256), bit counts and RT_ICON ids."""
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    assert kind == 1, kind
    out = []
    for i in range(count):
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        out.append((width or 256, height or 256, bits, icon_id))
    return out


def icon_image_size(data):
    """(width, height) of an RT_ICON image, a PNG or a DIB (whose height counts the mask)."""
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack_from(">II", data, 16)
    _, width, height = struct.unpack_from("<Iii", data, 0)
    return width, height // 2


def _version_node(data, offset):
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_at = offset + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_bytes]
    children = []
    child = (value_at + value_bytes + 3) & ~3
    while child < end:
        node, child_end = _version_node(data, child)
        children.append(node)
        child = (child_end + 3) & ~3
    return (key, kind, value, children), end


def version_info(data):
    (key, _, fixed_bytes, children), _ = _version_node(data, 0)
    assert key == "VS_VERSION_INFO", key
    signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, os_, file_type = struct.unpack_from(
        "<10I", fixed_bytes, 0)
    assert signature == 0xFEEF04BD, hex(signature)

    def four(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    fixed = {"file_version": four(file_ms, file_ls), "product_version": four(product_ms, product_ls),
             "flags": flags, "os": os_, "type": file_type}
    strings, translations = {}, []
    for name, _, _, blocks in children:
        if name == "StringFileInfo":
            for block, _, _, values in blocks:
                for value_key, _, value, _ in values:
                    strings[(block, value_key)] = value.decode("utf-16-le").rstrip("\0")
        elif name == "VarFileInfo":
            for _, _, value, _ in blocks:
                translations += [struct.unpack_from("<HH", value, i) for i in range(0, len(value), 4)]
    return fixed, strings, translations
