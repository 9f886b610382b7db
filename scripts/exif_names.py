#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes src/meta/exif_names.cpp, the EXIF tag names of `vardel exif --all`.

The names are the peer exiftool's, read from its tag list:
    exiftool -listx -EXIF:All > list.xml
    python3 scripts/exif_names.py list.xml > src/meta/exif_names.cpp
Only the table of IFD0, the Exif IFD and the Interop IFD (one numbering) and
the GPS table are read.  A tag number that names several things (strips and
previews by context, maker notes by make) and the pointers to other IFDs
are left out: they are structure, not fields.
"""
import sys
import xml.etree.ElementTree as ET

# How a value is shown, where the TIFF type alone does not say.
CONV = {
    'main': {
        0x0002: 'kVersion',        # InteropVersion
        0x9000: 'kVersion',        # ExifVersion
        0xA000: 'kVersion',        # FlashpixVersion
        0x9101: 'kByteList',       # ComponentsConfiguration
        0x9286: 'kExifText',       # UserComment
        0xA300: 'kUndefNumber',    # FileSource
        0xA301: 'kUndefNumber',    # SceneType
        0x9201: 'kShutterApex',    # ShutterSpeedValue
        0x9202: 'kApertureApex',   # ApertureValue
        0x9205: 'kApertureApex',   # MaxApertureValue
        0x010F: 'kTrimmedText',    # Make
        0x0110: 'kTrimmedText',    # Model
        0x0131: 'kTrimmedText',    # Software
        0x013B: 'kTrimmedText',    # Artist
        0x8298: 'kCopyright',      # Copyright
        0x9290: 'kTrimmedText',    # SubSecTime
        0x9291: 'kTrimmedText',    # SubSecTimeOriginal
        0x9292: 'kTrimmedText',    # SubSecTimeDigitized
        0x9C9B: 'kUcs2',           # XPTitle
        0x9C9C: 'kUcs2',           # XPComment
        0x9C9D: 'kUcs2',           # XPAuthor
        0x9C9E: 'kUcs2',           # XPKeywords
        0x9C9F: 'kUcs2',           # XPSubject
    },
    'gps': {
        0x0002: 'kDegrees',        # GPSLatitude
        0x0004: 'kDegrees',        # GPSLongitude
        0x0007: 'kTimeStamp',      # GPSTimeStamp
        0x0014: 'kDegrees',        # GPSDestLatitude
        0x0016: 'kDegrees',        # GPSDestLongitude
        0x001B: 'kExifText',       # GPSProcessingMethod
        0x001C: 'kExifText',       # GPSAreaInformation
    },
}
# Structure rather than fields, or blocks shown elsewhere (XMP, IPTC, ICC).
LEFT_OUT = {0x0111, 0x0117, 0x0201, 0x0202, 0x014A, 0x927C, 0x8769, 0x8825, 0xA005,
            0x02BC, 0x83BB, 0x8773, 0x8649, 0xC4A5, 0x935C, 0xEA1C}


def read(path):
    tables = {'main': {}, 'gps': {}}
    seen = {'main': {}, 'gps': {}}
    for table in ET.parse(path).getroot():
        key = {'Exif::Main': 'main', 'GPS::Main': 'gps'}.get(table.get('name'))
        if key is None:
            continue
        for tag in table.findall('tag'):
            number = int(tag.get('id'))
            seen[key].setdefault(number, set()).add(tag.get('name'))
            tables[key].setdefault(number, tag)
    out = {}
    for key, tags in tables.items():
        rows = []
        for number, tag in sorted(tags.items()):
            if len(seen[key][number]) > 1 or (key == 'main' and number in LEFT_OUT):
                continue
            conv = CONV[key].get(number)
            if conv is None:
                # Other undefined bytes are binary data: not shown.
                conv = 'kSkip' if tag.get('type') == 'undef' else 'kByType'
            rows.append((number, tag.get('name'), conv))
        out[key] = rows
    return out


def main():
    tables = read(sys.argv[1])
    print('// exif_names.cpp: the EXIF tag names of the full EXIF report, written by')
    print('// scripts/exif_names.py from the peer exiftool\'s tag list; do not edit.')
    print('#include "meta/exif_names.h"')
    print()
    for key, name in (('main', 'kMainTags'), ('gps', 'kGpsTags')):
        print(f'const ExifName {name}[] = {{')
        for number, tag, conv in tables[key]:
            print(f'    {{0x{number:04X}, "{tag}", ExifConv::{conv}}},')
        print('};')
        print(f'const size_t {name}Count = sizeof {name} / sizeof {name}[0];')
        print()


if __name__ == '__main__':
    main()
