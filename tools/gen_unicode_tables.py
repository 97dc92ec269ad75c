#!/usr/bin/env python3
"""Writes sdk/src/unicode_tables.inc from the Unicode Character Database.

The text helpers need three code point sets and must not lean on the C
library's locale for them, so they are compiled in as sorted tables of
inclusive (first, last) ranges:

  kNotPrintable    general categories Cc, Cf, Cs, Co, Cn (every code point
                   UnicodeData.txt does not assign), Zl, Zp, and Zs except
                   U+0020 SPACE
  kGraphemeExtend  the Grapheme_Extend property (DerivedCoreProperties.txt)
  kWhiteSpace      the White_Space property (PropList.txt)

Usage: gen_unicode_tables.py [--ucd DIR] [--output FILE]
The defaults read Debian's copy of the database (package unicode-data) and
write the table next to the sources that include it. The output depends on
nothing but the database, so running it twice gives the same bytes.
"""

from __future__ import annotations

import argparse
import pathlib
import re
import sys

MAX_CODE_POINT = 0x10FFFF
NOT_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent


def general_categories(path: pathlib.Path) -> list[str]:
    """The general category of every code point; unlisted ones are Cn."""
    categories = ["Cn"] * (MAX_CODE_POINT + 1)
    range_first: tuple[int, str] | None = None
    with path.open(encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            fields = line.split(";")
            if len(fields) < 3:
                raise SystemExit(f"{path}:{line_no}: malformed line")
            code = int(fields[0], 16)
            name, category = fields[1], fields[2]
            if name.endswith(", First>"):
                if range_first is not None:
                    raise SystemExit(f"{path}:{line_no}: nested range start")
                range_first = (code, category)
                continue
            if name.endswith(", Last>"):
                if range_first is None or range_first[1] != category:
                    raise SystemExit(f"{path}:{line_no}: range end without a matching start")
                for cp in range(range_first[0], code + 1):
                    categories[cp] = category
                range_first = None
                continue
            if range_first is not None:
                raise SystemExit(f"{path}:{line_no}: range start without an end")
            categories[code] = category
    if range_first is not None:
        raise SystemExit(f"{path}: range start without an end at the end of the file")
    return categories


def property_code_points(path: pathlib.Path, prop: str) -> set[int]:
    """Code points listed with exactly the property `prop`."""
    points: set[int] = set()
    with path.open(encoding="utf-8") as f:
        for line in f:
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            cps, name = (part.strip() for part in data.split(";", 1))
            if name != prop:
                continue
            if ".." in cps:
                first, last = (int(x, 16) for x in cps.split(".."))
            else:
                first = last = int(cps, 16)
            points.update(range(first, last + 1))
    if not points:
        raise SystemExit(f"{path}: no code point has the property {prop}")
    return points


def ucd_version(path: pathlib.Path) -> str:
    """The version in the first line, e.g. '# PropList-15.0.0.txt'."""
    with path.open(encoding="utf-8") as f:
        first = f.readline()
    match = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    if not match:
        raise SystemExit(f"{path}: no version in the first line")
    return match.group(1)


def to_ranges(points) -> list[tuple[int, int]]:
    ranges: list[tuple[int, int]] = []
    for cp in sorted(points):
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1] = (ranges[-1][0], cp)
        else:
            ranges.append((cp, cp))
    return ranges


def render_table(name: str, comment: str, ranges: list[tuple[int, int]]) -> str:
    lines = [f"// {comment}", f"inline constexpr CodePointRange {name}[] = {{"]
    row: list[str] = []
    for first, last in ranges:
        row.append(f"{{0x{first:04X}, 0x{last:04X}}},")
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", type=pathlib.Path, default=pathlib.Path("/usr/share/unicode"),
                        help="directory holding UnicodeData.txt, DerivedCoreProperties.txt, PropList.txt")
    parser.add_argument("--output", type=pathlib.Path,
                        default=REPO_ROOT / "sdk" / "src" / "unicode_tables.inc")
    args = parser.parse_args()

    unicode_data = args.ucd / "UnicodeData.txt"
    derived = args.ucd / "DerivedCoreProperties.txt"
    proplist = args.ucd / "PropList.txt"

    version = ucd_version(derived)
    if ucd_version(proplist) != version:
        raise SystemExit("DerivedCoreProperties.txt and PropList.txt are of different Unicode versions")

    categories = general_categories(unicode_data)
    not_printable = (cp for cp, gc in enumerate(categories)
                     if gc in NOT_PRINTABLE_CATEGORIES and cp != 0x20)
    tables = [
        render_table("kNotPrintable",
                     "General categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (but U+0020 SPACE).",
                     to_ranges(not_printable)),
        render_table("kGraphemeExtend", "Property Grapheme_Extend.",
                     to_ranges(property_code_points(derived, "Grapheme_Extend"))),
        render_table("kWhiteSpace", "Property White_Space.",
                     to_ranges(property_code_points(proplist, "White_Space"))),
    ]
    header = (
        f"// Generated by tools/gen_unicode_tables.py from the Unicode Character Database,\n"
        f"// Unicode {version}. Do not edit; run the script again instead.\n"
        f"//\n"
        f"// Sorted, non-overlapping, inclusive code point ranges. The including file\n"
        f"// defines CodePointRange {{ char32_t first; char32_t last; }} before this.\n"
        f"// clang-format off\n"
    )
    text = header + "\n" + "\n".join(tables) + "// clang-format on\n"
    args.output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
