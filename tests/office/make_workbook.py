#!/usr/bin/env python3
"""Workbooks for the spreadsheet conversion tests.

  make_workbook.py xlsx OUT      the sample sheet, written by openpyxl
  make_workbook.py xlsb OUT      the same cells, assembled from xlsb records
  make_workbook.py sparse OUT    two cells at A1 and XFD1048576 (openpyxl)
  make_workbook.py bigentry OUT  an xlsb whose sheet part inflates past 256 MiB

The sample sheet "Data" has its first cell at C3 (the cells of the table in
office_preview_test.cpp), a second sheet "Empty" has none.
"""
import datetime
import struct
import sys
import zipfile


def sample_xlsx(out):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws["C3"] = -7
    ws.merge_cells("C3:D3")
    ws["E3"] = 3.5
    ws["C4"] = True
    ws["D4"] = "text"
    ws["E4"] = datetime.datetime(2024, 1, 2, 3, 4, 5)
    ws["C5"] = "last"
    ws["E5"] = "#N/A"  # openpyxl writes the error codes as error cells
    assert ws["E5"].data_type == "e"
    wb.create_sheet("Empty")
    wb.save(out)


def sparse_xlsx(out):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = 1
    ws["XFD1048576"] = 2
    wb.save(out)


# --- xlsb: records of a 1-2 byte type and a 1-4 byte size, 7 bits a byte.


def varint(value, max_bytes):
    out = bytearray()
    for _ in range(max_bytes):
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)
    raise ValueError("too large for the field")


def record(kind, body=b""):
    return varint(kind, 2) + varint(len(body), 4) + body


def wide(text):
    units = text.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def cell(col, xf=0):
    return struct.pack("<II", col, xf)


def rk_int(value):
    return struct.pack("<I", ((value << 2) | 2) & 0xFFFFFFFF)


CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Override PartName="/xl/worksheets/sheet1.bin" ContentType="application/vnd.ms-excel.worksheet"/>
<Override PartName="/xl/worksheets/sheet2.bin" ContentType="application/vnd.ms-excel.worksheet"/>
<Override PartName="/xl/styles.bin" ContentType="application/vnd.ms-excel.styles"/>
<Override PartName="/xl/sharedStrings.bin" ContentType="application/vnd.ms-excel.sharedStrings"/>
</Types>"""
ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/>
</Relationships>"""
BOOK_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/>
<Relationship Id="rId8" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.bin"/>
<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.bin"/>
<Relationship Id="rId10" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>
</Relationships>"""


def xlsb_workbook():
    def bundle(tab, rel, name):
        return record(156, struct.pack("<II", 0, tab) + wide(rel) + wide(name))

    return (record(131) + record(143) + bundle(1, "rId7", "Data") + bundle(2, "rId8", "Empty")
            + record(144) + record(132))


def xlsb_styles():
    def xf(fmt):
        # ixfeParent, iFmt, iFont, iFill, ixBorder, rotation, indent, flags...
        return record(47, struct.pack("<HHHHHBBHH", 0, fmt, 0, 0, 0, 0, 0, 0, 0))

    return (record(278) + record(615, struct.pack("<I", 1)) + record(44, struct.pack("<H", 164)
            + wide("yyyy-mm-dd hh:mm")) + record(616) + record(617, struct.pack("<I", 2)) + xf(0)
            + xf(164) + record(618) + record(279))


def xlsb_strings():
    return (record(159, struct.pack("<II", 1, 1)) + record(19, b"\x00" + wide("text"))
            + record(160))


def row_header(row):
    return record(0, struct.pack("<IIHHBI", row, 0, 300, 0, 0, 0))


def xlsb_sheet():
    body = record(129) + record(145)
    body += row_header(2)
    body += record(2, cell(2) + rk_int(-7))  # C3: an RK integer
    body += record(5, cell(4) + struct.pack("<d", 3.5))  # E3: a real
    body += row_header(3)
    body += record(4, cell(2) + b"\x01")  # C4: true
    body += record(7, cell(3) + struct.pack("<I", 0))  # D4: shared string 0
    body += record(2, cell(4, 1) + rk_int(45293))  # E4: a date-styled number
    body += row_header(4)
    body += record(6, cell(2) + wide("last"))  # C5: an inline text
    body += record(3, cell(4) + b"\x2a")  # E5: #N/A
    return body + record(146) + record(130)


def empty_sheet():
    return record(129) + record(145) + record(146) + record(130)


def write_xlsb(out, sheet1_writer):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.bin", xlsb_workbook())
        z.writestr("xl/_rels/workbook.bin.rels", BOOK_RELS)
        z.writestr("xl/styles.bin", xlsb_styles())
        z.writestr("xl/sharedStrings.bin", xlsb_strings())
        sheet1_writer(z)
        z.writestr("xl/worksheets/sheet2.bin", empty_sheet())


def sample_xlsb(out):
    write_xlsb(out, lambda z: z.writestr("xl/worksheets/sheet1.bin", xlsb_sheet()))


def big_entry_xlsb(out):
    def huge(z):
        # Blank cells of row 1, one past the limit; deflated they take ~1 MiB.
        chunk = record(1, cell(0)) * 65536
        with z.open("xl/worksheets/sheet1.bin", "w", force_zip64=True) as part:
            part.write(row_header(0))
            written = 0
            while written <= 268435456:
                part.write(chunk)
                written += len(chunk)

    write_xlsb(out, huge)


if __name__ == "__main__":
    kind, target = sys.argv[1], sys.argv[2]
    {"xlsx": sample_xlsx, "xlsb": sample_xlsb, "sparse": sparse_xlsx,
     "bigentry": big_entry_xlsb}[kind](target)
