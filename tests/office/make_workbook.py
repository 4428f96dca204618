#!/usr/bin/env python3
"""Workbooks for the spreadsheet conversion tests.

  make_workbook.py xlsx OUT      the sample sheet, written by openpyxl
  make_workbook.py xlsb OUT      the same cells, assembled from xlsb records
  make_workbook.py sparse OUT    two cells at A1 and XFD1048576 (openpyxl)
  make_workbook.py stray OUT     a sheet, one with a stray cell at J1048576
                                 past the bound, and a last one (openpyxl)
  make_workbook.py bigentry OUT  an xlsb whose sheet part inflates past 256 MiB
  make_workbook.py formulas OUT  formulas of every result type, for Calc to
                                 compute and save as xls (openpyxl)
  make_workbook.py xlwt OUT      numbers, texts, booleans, errors, dates,
                                 formulas and enough shared strings to span
                                 Continue records, written by xlwt
  make_workbook.py xlwt-small OUT  a few cells (xlwt pads its stream to the
                                 mini-stream cutoff)
  make_workbook.py grid OUT SHEETS ROWS COLS  an xlsx of SHEETS sheets of
                                 ROWS x COLS numbers (cell r*COLS+c), its
                                 XML written directly
  make_workbook.py xlrd FILE     prints the cells xlrd reads from an xls as
                                 the conversion answers them
  make_workbook.py WRITER OUT    formulas (saved with and without results),
                                 dates, merged cells, inline and shared
                                 strings and hidden sheets, as one writer
                                 saves them: openpyxl, openpyxl-write-only,
                                 xlsxwriter, xlsxwriter-constant-memory
  make_workbook.py openpyxl-read FILE  prints the cells openpyxl reads from
                                 an xlsx (their saved results) as the
                                 conversion answers them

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


def stray_xlsx(out):
    import openpyxl

    wb = openpyxl.Workbook()
    first = wb.active
    first.title = "First"
    first["A1"] = "shown"
    first["B1"] = 2
    stray = wb.create_sheet("Stray")
    stray["A1"] = 1
    stray["J1048576"] = "stray"
    wb.create_sheet("Last")["A1"] = True
    wb.save(out)


def formulas_xlsx(out):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Calc"
    ws["A1"] = 1.5
    ws["B1"] = 2
    ws["C1"] = "=A1+B1"
    ws["D1"] = "=A1>1"
    ws["E1"] = '=A1&"x"'
    ws["F1"] = "=1/0"
    ws["G1"] = "=TRUE()"
    ws["H1"] = True
    ws["I1"] = False
    ws["J1"] = '=""'
    ws["A2"] = datetime.date(2024, 1, 2)
    ws["B2"] = "=A2+1"
    ws["C2"] = "=NA()"
    # Runs of like formulas, which Calc saves as shared ones, with number
    # and text results.
    for r in range(4, 12):
        ws.cell(r, 1, r * 1.25)
        ws.cell(r, 2, "=A%d*2" % r)
        ws.cell(r, 3, '="r"&A%d' % r)
        ws.cell(r, 4, "=A%d>6" % r)
    ws2 = wb.create_sheet("Second")
    ws2["B2"] = "=Calc!C1*2"
    ws2["C3"] = "last"
    wb.save(out)


def xlwt_book(out, small):
    import xlwt

    wb = xlwt.Workbook()
    ws = wb.add_sheet("Written")
    date = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    ws.write(0, 0, 1)
    ws.write(0, 1, -7)
    ws.write(0, 2, 3.5)
    ws.write(0, 3, 12345678901)
    ws.write(0, 4, True)
    ws.write(0, 5, False)
    ws.write(1, 0, "text")
    ws.write(1, 1, "h\u00e9llo \u2713")
    ws.write(1, 2, datetime.date(2024, 1, 2), date)
    ws.write(1, 3, xlwt.Formula("A1+C1"))
    ws.write(1, 4, xlwt.Formula('"a"&"b"'))
    ws.row(2).set_cell_error(0, "#DIV/0!")
    ws.write(2, 2, "", xlwt.easyxf("font: bold on"))  # a blank with a format
    ws.write(2, 3, 0.1)
    if not small:
        # Distinct texts past one record's 8224 bytes: the shared strings
        # go on in Continue records, wide ones among them.
        for i in range(3000):
            ws.write(4 + i // 10, i % 10, ("w\u00fcrd %d " % i) + ("\u4e2d" if i % 7 == 0 else "x"))
        other = wb.add_sheet("Other")
        other.write(3, 2, 42)
        other.write(5, 1, "end")
    wb.save(out)


def grid_xlsx(out, sheets, rows, cols):
    letters = []
    for c in range(cols):
        name, n = "", c + 1
        while n:
            n, rem = divmod(n - 1, 26)
            name = chr(65 + rem) + name
        letters.append(name)
    parts = []
    for r in range(rows):
        cells = "".join('<c r="%s%d"><v>%d</v></c>' % (letters[c], r + 1, r * cols + c)
                        for c in range(cols))
        parts.append('<row r="%d">%s</row>' % (r + 1, cells))
    sheet = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
             "<sheetData>" + "".join(parts) + "</sheetData></worksheet>").encode()
    del parts
    book = ('<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            "<sheets>" + "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>'
                                 % ("big" if sheets == 1 else "big%d" % (i + 1), i + 1, i + 1)
                                 for i in range(sheets)) + "</sheets></workbook>")
    rels = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + "".join('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/'
                      'officeDocument/2006/relationships/worksheet" Target="worksheets/sheet%d.xml"/>'
                      % (i + 1, i + 1) for i in range(sheets)) + "</Relationships>")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("xl/workbook.xml", book)
        z.writestr("xl/_rels/workbook.xml.rels", rels)
        for i in range(sheets):
            z.writestr("xl/worksheets/sheet%d.xml" % (i + 1), sheet)


def used_range(held):
    """The rows of the range that spans every (row, column) in `held`."""
    if not held:
        return []
    r0 = min(r for r, _ in held)
    r1 = max(r for r, _ in held)
    c0 = min(c for _, c in held)
    c1 = max(c for _, c in held)
    return [[held.get((r, c)) for c in range(c0, c1 + 1)] for r in range(r0, r1 + 1)]


def xlrd_cells(path):
    """The cells as the conversion answers them: each sheet's used range
    (of the cells that hold something), dates and errors as null."""
    import json
    import math
    import xlrd

    book = xlrd.open_workbook(path)
    sheets = []
    for sheet in book.sheets():
        held = {}
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                cell = sheet.cell(r, c)
                kind = cell.ctype
                if kind in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    continue
                if kind == xlrd.XL_CELL_TEXT:
                    value = cell.value
                elif kind == xlrd.XL_CELL_NUMBER:
                    value = cell.value if math.isfinite(cell.value) else None
                elif kind == xlrd.XL_CELL_BOOLEAN:
                    value = bool(cell.value)
                else:  # dates and errors
                    value = None
                held[(r, c)] = value
        data = used_range(held)
        sheets.append({"name": sheet.name, "data": data})
    print(json.dumps({"sheets": sheets}))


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


# --- the same kinds of cells from the common xlsx writers


def openpyxl_book(out, write_only):
    """openpyxl saves a formula without its result (<v></v>) and every
    text as an inline string."""
    import openpyxl

    wb = openpyxl.Workbook(write_only=write_only)
    if write_only:
        sheet = wb.create_sheet("Formulas")
        sheet.append([1.5, 2, "=A1+B1", '="a"&"b"', "=A1>1", "=1/0"])
        sheet.append(["=SUM(A1:B1)", None, "text", True, -0.25])
        dates = wb.create_sheet("Dates")
        dates.append([datetime.date(2024, 2, 29), datetime.datetime(2024, 1, 2, 3, 4, 5), 7])
        dates.append([datetime.time(12, 30), "=TODAY()", "after"])
        hidden = wb.create_sheet("Hidden")
        hidden.sheet_state = "hidden"
        hidden.append(["kept", 1e300])
        wb.save(out)
        return
    sheet = wb.active
    sheet.title = "Formulas"
    sheet["B2"] = 1.5
    sheet["C2"] = 2
    sheet["D2"] = "=B2+C2"
    sheet["E2"] = '="a"&"b"'
    sheet["F2"] = "=B2>1"
    sheet["B3"] = "=1/0"
    sheet["C3"] = "=SUM(B2:C2)"
    sheet["D4"] = "last"
    dates = wb.create_sheet("Dates")
    dates["A1"] = datetime.date(2024, 2, 29)
    dates["B1"] = datetime.datetime(2024, 1, 2, 3, 4, 5)
    dates["C1"] = datetime.time(12, 30)
    dates["A2"] = 45000
    dates["A2"].number_format = "yyyy-mm-dd"
    dates["B2"] = 45000
    dates["C2"] = "=A2+1"
    dates["C2"].number_format = "d/m/yy"
    merged = wb.create_sheet("Merged")
    merged["A1"] = "wide"
    merged.merge_cells("A1:C1")
    merged["A2"] = "tall"
    merged.merge_cells("A2:A4")
    merged["B2"] = 3
    merged.merge_cells("B2:C3")
    merged["C4"] = "=B2*2"
    strings = wb.create_sheet("Strings")
    strings["A1"] = "  spaced  "
    strings["B1"] = "line\nbreak"
    strings["C1"] = "\u00e9\u4e2d\U0001f600"
    strings["A2"] = "<&>\"'"
    strings["B2"] = "=\"quoted\""
    hidden = wb.create_sheet("Hidden")
    hidden.sheet_state = "hidden"
    hidden["A1"] = "=Formulas!B2*2"
    hidden["B1"] = "hidden"
    very = wb.create_sheet("VeryHidden")
    very.sheet_state = "veryHidden"
    very["A1"] = False
    # A first column of nothing but formulas (saved without results) and
    # a merge over its last cell: the column stays the sheet's first.
    column = wb.create_sheet("FormulaColumn")
    for row in (1, 2, 3):
        column.cell(row, 1).value = "=B%d*2" % row
        column.cell(row, 2).value = row
    column["A4"] = "=SUM(B1:B3)"
    column.merge_cells("A4:B4")
    wb.create_sheet("Empty")
    wb.save(out)


def xlsxwriter_book(out, constant_memory):
    """XlsxWriter saves formulas with a result (0 unless one is given), and
    texts as shared strings, or inline in its constant-memory mode."""
    import xlsxwriter

    wb = xlsxwriter.Workbook(out, {"constant_memory": constant_memory})
    date = wb.add_format({"num_format": "yyyy-mm-dd hh:mm"})
    bold = wb.add_format({"bold": True})
    sheet = wb.add_worksheet("Formulas")
    sheet.write_number("A1", 1.5)
    sheet.write_number("B1", 2)
    sheet.write_formula("C1", "=A1+B1")
    sheet.write_formula("D1", "=A1+B1", None, 3.5)
    sheet.write_formula("E1", '="a"&"b"', None, "ab")
    sheet.write_formula("F1", "=A1>1", None, True)
    sheet.write_formula("G1", "=1/0", None, "#DIV/0!")
    sheet.write_boolean("A2", False)
    sheet.write_string("B2", "")
    sheet.write_blank("C2", None, bold)
    sheet.write_string("D2", "text")
    sheet.write_datetime("A3", datetime.datetime(2024, 1, 2, 3, 4, 5), date)
    sheet.write_number("B3", 45000, date)
    sheet.write_string("C3", "text")
    if not constant_memory:
        sheet.write_rich_string("D3", "rich ", bold, "bold", " end")
    strings = wb.add_worksheet("Strings")
    strings.write_string(0, 0, "  spaced  ")
    strings.write_string(0, 1, "line\nbreak")
    strings.write_string(1, 0, "\u00e9\u4e2d\U0001f600")
    strings.write_string(1, 1, "<&>\"'")
    merged = wb.add_worksheet("Merged")
    merged.merge_range("B2:D2", "wide", bold)
    merged.merge_range("B3:B5", 7, bold)
    merged.write_formula("C5", "=B3*2", None, 14)
    hidden = wb.add_worksheet("Hidden")
    hidden.write_string(0, 0, "hidden")
    hidden.hide()
    wb.add_worksheet("Empty")
    wb.close()


def openpyxl_cells(path):
    """The cells as the conversion answers them: each sheet's used range
    (of the cells that hold something or a formula) with the results the
    file saved, dates, errors and formulas saved without a result as null;
    merges where there are any."""
    import json
    import math
    import openpyxl

    book = openpyxl.load_workbook(path, data_only=True)
    formulas = openpyxl.load_workbook(path)
    sheets = []
    for sheet in book.worksheets:
        written = formulas[sheet.title]
        held = {}
        for row in sheet.iter_rows():
            for cell in row:
                value = cell.value
                if value is None:
                    if written.cell(cell.row, cell.column).data_type == "f":
                        held[(cell.row - 1, cell.column - 1)] = None
                    continue
                if cell.data_type == "e" or cell.is_date:
                    value = None
                elif isinstance(value, float) and not math.isfinite(value):
                    value = None
                held[(cell.row - 1, cell.column - 1)] = value
        data = used_range(held)
        entry = {"name": sheet.title, "data": data}
        merges = [{"s": {"r": m.min_row - 1, "c": m.min_col - 1},
                   "e": {"r": m.max_row - 1, "c": m.max_col - 1}}
                  for m in sheet.merged_cells.ranges]
        if merges:
            entry["merges"] = merges
        sheets.append(entry)
    print(json.dumps({"sheets": sheets}))


if __name__ == "__main__":
    kind, target = sys.argv[1], sys.argv[2]
    if kind == "grid":
        grid_xlsx(target, *(int(n) for n in sys.argv[3:6]))
    else:
        {"xlsx": sample_xlsx, "xlsb": sample_xlsb, "sparse": sparse_xlsx, "stray": stray_xlsx,
         "bigentry": big_entry_xlsb, "formulas": formulas_xlsx,
         "xlwt": lambda out: xlwt_book(out, False),
         "xlwt-small": lambda out: xlwt_book(out, True), "xlrd": xlrd_cells,
         "openpyxl": lambda out: openpyxl_book(out, False),
         "openpyxl-write-only": lambda out: openpyxl_book(out, True),
         "xlsxwriter": lambda out: xlsxwriter_book(out, False),
         "xlsxwriter-constant-memory": lambda out: xlsxwriter_book(out, True),
         "openpyxl-read": openpyxl_cells}[kind](target)
