#!/usr/bin/env python3
"""Box-level edits of HEIF files for the decoder fixtures.

heif-enc (libheif-examples) encodes pictures but writes neither item
transformations nor tiled images; phones write both. This tool re-lays a
heif-enc file with those additions:

  heifbox.py rotate IN OUT ANGLE
      adds an "irot" of ANGLE degrees anticlockwise (90, 180, 270) to the
      primary image
  heifbox.py grid OUT WIDTH HEIGHT COLUMNS ROWS TILE...
      makes a grid image of WIDTH x HEIGHT from single-image files of equal
      size, given row by row; every tile becomes a hidden item, as phones
      store them
  heifbox.py set-ispe IN OUT WIDTH HEIGHT
      rewrites the size every "ispe" property of the primary image claims
      (for damaged-header tests; the coded pixels stay as they are)

Only the structures heif-enc and this tool write are understood: one "meta"
box with iloc (construction method 0), iinf (infe version 2), iref, iprp,
and the item data in "mdat".
"""

import struct
import sys


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def children(data):
    """(type, payload, whole box) of each box in `data`."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = len(data) - pos
        out.append((kind, data[pos + header:pos + size], data[pos:pos + size]))
        pos += size
    return out


def uint(data, pos, size):
    if size == 0:
        return 0, pos
    return int.from_bytes(data[pos:pos + size], "big"), pos + size


class Item:
    def __init__(self, item_id, kind, hidden=False, name=b""):
        self.id, self.kind, self.hidden, self.name = item_id, kind, hidden, name
        self.data = b""
        self.props = []  # (box bytes, essential)


class File:
    def __init__(self):
        self.ftyp = b""
        self.items = {}
        self.primary = 0
        self.refs = []  # (type, from, [to])

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            data = f.read()
        heif = File()
        meta = None
        for kind, payload, whole in children(data):
            if kind == b"ftyp":
                heif.ftyp = whole
            elif kind == b"meta":
                meta = payload[4:]
        boxes = {k: p for k, p, _ in children(meta)}
        heif.primary = struct.unpack(">H", boxes[b"pitm"][4:6])[0]
        for _, infe, _ in children(boxes[b"iinf"][6:]):
            assert infe[0] == 2, "infe version 2 only"
            item_id = struct.unpack(">H", infe[4:6])[0]
            kind = infe[8:12]
            name = infe[12:infe.index(b"\0", 12)]
            heif.items[item_id] = Item(item_id, kind, bool(infe[3] & 1), name)
        heif._read_iloc(boxes[b"iloc"], data)
        if b"iref" in boxes:
            for kind, payload, _ in children(boxes[b"iref"][4:]):
                src, count = struct.unpack(">HH", payload[:4])
                dst = list(struct.unpack(">%dH" % count, payload[4:4 + 2 * count]))
                heif.refs.append((kind, src, dst))
        iprp = {k: p for k, p, _ in children(boxes[b"iprp"])}
        props = [whole for _, _, whole in children(iprp[b"ipco"])]
        ipma = iprp[b"ipma"]
        version, flags = ipma[0], int.from_bytes(ipma[1:4], "big")
        pos = 4
        (entries,) = struct.unpack(">I", ipma[pos:pos + 4])
        pos += 4
        for _ in range(entries):
            item_id, pos = uint(ipma, pos, 2 if version == 0 else 4)
            count, pos = ipma[pos], pos + 1
            for _ in range(count):
                wide = flags & 1
                value, pos = uint(ipma, pos, 2 if wide else 1)
                essential = bool(value >> (15 if wide else 7))
                index = value & (0x7FFF if wide else 0x7F)
                heif.items[item_id].props.append((props[index - 1], essential))
        return heif

    def _read_iloc(self, iloc, data):
        version = iloc[0]
        pos = 4
        sizes = struct.unpack(">H", iloc[pos:pos + 2])[0]
        pos += 2
        offset_size, length_size = sizes >> 12, (sizes >> 8) & 15
        base_size, index_size = (sizes >> 4) & 15, sizes & 15
        count, pos = uint(iloc, pos, 2 if version < 2 else 4)
        for _ in range(count):
            item_id, pos = uint(iloc, pos, 2 if version < 2 else 4)
            if version in (1, 2):
                method, pos = uint(iloc, pos, 2)
                assert method & 15 == 0, "construction method 0 only"
            pos += 2  # data reference index
            base, pos = uint(iloc, pos, base_size)
            extents, pos = uint(iloc, pos, 2)
            for _ in range(extents):
                if version in (1, 2):
                    _, pos = uint(iloc, pos, index_size)
                offset, pos = uint(iloc, pos, offset_size)
                length, pos = uint(iloc, pos, length_size)
                self.items[item_id].data += data[base + offset:base + offset + length]

    def write(self, path):
        ids = sorted(self.items)
        props = []
        for i in ids:
            for p, _ in self.items[i].props:
                if p not in props:
                    props.append(p)
        hdlr = full_box(b"hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 12 + b"\0")
        pitm = full_box(b"pitm", 0, 0, struct.pack(">H", self.primary))
        infes = b"".join(
            full_box(b"infe", 2, 1 if self.items[i].hidden else 0,
                     struct.pack(">HH", i, 0) + self.items[i].kind + self.items[i].name + b"\0")
            for i in ids)
        iinf = full_box(b"iinf", 0, 0, struct.pack(">H", len(ids)) + infes)
        refs = b"".join(box(k, struct.pack(">HH", s, len(d)) + struct.pack(">%dH" % len(d), *d))
                        for k, s, d in self.refs)
        iref = full_box(b"iref", 0, 0, refs) if self.refs else b""
        ipco = box(b"ipco", b"".join(props))
        assoc = b""
        for i in ids:
            entries = self.items[i].props
            assoc += struct.pack(">HB", i, len(entries))
            for p, essential in entries:
                index = props.index(p) + 1
                assert index < 128
                assoc += bytes([(0x80 if essential else 0) | index])
        ipma = full_box(b"ipma", 0, 0, struct.pack(">I", len(ids)) + assoc)
        iprp = box(b"iprp", ipco + ipma)

        def iloc_at(mdat_start):
            body, offset = struct.pack(">HH", 0x4400, len(ids)), mdat_start
            for i in ids:
                body += struct.pack(">HHHII", i, 0, 1, offset, len(self.items[i].data))
                offset += len(self.items[i].data)
            return full_box(b"iloc", 0, 0, body)

        def meta_at(mdat_start):
            return full_box(b"meta", 0, 0, hdlr + pitm + iloc_at(mdat_start) + iinf + iref + iprp)

        # The iloc's size does not depend on the offsets it holds.
        start = len(self.ftyp) + len(meta_at(0)) + 8
        mdat = box(b"mdat", b"".join(self.items[i].data for i in ids))
        with open(path, "wb") as f:
            f.write(self.ftyp + meta_at(start) + mdat)


def rotate(src, dst, angle):
    heif = File.read(src)
    assert angle in (90, 180, 270)
    irot = box(b"irot", bytes([angle // 90]))
    heif.items[heif.primary].props.append((irot, True))
    heif.write(dst)


def grid(dst, width, height, columns, rows, tiles):
    assert len(tiles) == columns * rows
    out = File()
    for n, path in enumerate(tiles, start=1):
        tile = File.read(path)
        assert len(tile.items) == 1, "one image per tile file"
        src = tile.items[tile.primary]
        item = Item(n, src.kind, hidden=True)
        item.data, item.props = src.data, src.props
        out.items[n] = item
        out.ftyp = out.ftyp or tile.ftyp
    grid_id = len(tiles) + 1
    item = Item(grid_id, b"grid")
    # version 0, flags 0 (16-bit output size), rows - 1, columns - 1
    item.data = struct.pack(">BBBBHH", 0, 0, rows - 1, columns - 1, width, height)
    ispe = full_box(b"ispe", 0, 0, struct.pack(">II", width, height))
    item.props = [(ispe, False)] + [p for p in out.items[1].props if p[0][4:8] == b"pixi"]
    out.items[grid_id] = item
    out.refs.append((b"dimg", grid_id, list(range(1, len(tiles) + 1))))
    out.primary = grid_id
    out.write(dst)


def set_ispe(src, dst, width, height):
    heif = File.read(src)
    item = heif.items[heif.primary]
    item.props = [(full_box(b"ispe", 0, 0, struct.pack(">II", width, height)), e)
                  if p[4:8] == b"ispe" else (p, e) for p, e in item.props]
    heif.write(dst)


def main(argv):
    if len(argv) == 4 and argv[0] == "rotate":
        rotate(argv[1], argv[2], int(argv[3]))
    elif len(argv) >= 7 and argv[0] == "grid":
        grid(argv[1], *map(int, argv[2:6]), argv[6:])
    elif len(argv) == 5 and argv[0] == "set-ispe":
        set_ispe(argv[1], argv[2], int(argv[3]), int(argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
