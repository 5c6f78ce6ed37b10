"""The numpy layouts against the C headers: every field's offset and every size, as the
compiler lays them out."""
import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import ROOT
import mdfeed
from mdfeed import records as R

# (C type, numpy dtype): each field of the dtype is looked up in the C struct by name.
LAYOUTS = [
    ("instrument", R.INSTRUMENT_DTYPE),
    ("share_t", R.SHARE_DTYPE),
    ("mdshm_header", R.HEADER_DTYPE),
    ("mdshm_counters", R.COUNTERS_DTYPE),
    ("mdshm_companion", R.COMPANION_DTYPE),
    ("mdshm_tape_header", R.TAPE_HEADER_DTYPE),
    ("mdshm_tape_entry", R.TAPE_ENTRY_DTYPE),
]
# (name in records.py, macro in mdshm.h)
CONSTANTS = [("PROJECT_ID", "MDSHM_PROJECT_ID"), ("COMPANION_PROJECT_ID", "MDSHM_COMPANION_PROJECT_ID"),
             ("TAPE_PROJECT_ID", "MDSHM_TAPE_PROJECT_ID"), ("TAPE_MAGIC", "MDSHM_TAPE_MAGIC"),
             ("TAPE_VERSION", "MDSHM_TAPE_VERSION"), ("TAPE_MIN_ENTRIES", "MDSHM_TAPE_MIN_ENTRIES"),
             ("TAPE_MAX_ENTRIES", "MDSHM_TAPE_MAX_ENTRIES")]


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory):
    """{(type, field): (offset, size)} and {(type, None): (0, sizeof)} printed by a C program."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.fail("no C compiler to check the layouts with")
    lines = []
    for ctype, dtype in LAYOUTS:
        lines.append('printf("%s - 0 %%zu\\n", sizeof(%s));' % (ctype, ctype))
        for name in dtype.fields:  # names and titles: the earlier names of renamed words
            lines.append('printf("%s %s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s*)0)->%s));' %
                         (ctype, name, ctype, name, ctype, name))
    for name, macro in CONSTANTS:
        lines.append('printf("const %s %%llu 0\\n", (unsigned long long)(%s));' % (name, macro))
    src = ("#define _GNU_SOURCE\n#include <stdio.h>\n#include <stddef.h>\n#include \"mdfeed/mdshm.h\"\n"
           "int main(void) {\n%s\nreturn 0;\n}\n" % "\n".join(lines))
    work = tmp_path_factory.mktemp("layout")
    (work / "layout.c").write_text(src)
    exe = str(work / "layout")
    subprocess.run([cc, "-std=c11", "-Wall", "-Werror", "-I", os.path.join(ROOT, "include"), str(work / "layout.c"),
                    "-o", exe], check=True, capture_output=True, text=True)
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    layout = {}
    for line in out.splitlines():
        ctype, field, offset, size = line.split()
        layout[(ctype, None if field == "-" else field)] = (int(offset), int(size))
    return layout


@pytest.mark.parametrize("ctype,dtype", LAYOUTS, ids=[c for c, _ in LAYOUTS])
def test_dtype_matches_the_c_layout(c_layout, ctype, dtype):
    assert dtype.itemsize == c_layout[(ctype, None)][1], "sizeof(%s)" % ctype
    for name in dtype.fields:
        sub, offset = dtype.fields[name][:2]
        assert (offset, sub.itemsize) == c_layout[(ctype, name)], "%s.%s (offset, size)" % (ctype, name)


def test_key_project_ids_and_tape_constants_match_the_c_header(c_layout):
    assert [getattr(R, name) for name, _ in CONSTANTS] == [c_layout[("const", name)][0] for name, _ in CONSTANTS]


def test_the_c_header_defines_no_field_the_dtype_lacks(c_layout):
    # Sum of the field sizes equals the struct size: no field in C that numpy does not name.
    for ctype, dtype in LAYOUTS:
        total = sum(dtype.fields[n][0].itemsize for n in dtype.names)
        assert total == c_layout[(ctype, None)][1], ctype


@pytest.mark.parametrize("exchange,number,slot", [
    ("SHFE", 0, 0), ("SHFE", 16383, 16383), ("INE", 0, 20479), ("INE", 4095, 16384), (1, 5, 20474),
])
def test_slot_rule(exchange, number, slot):
    assert mdfeed.slot_of(exchange, number) == slot
    assert mdfeed.exchange_of_slot(slot) == (R.EXCHANGES[exchange] if isinstance(exchange, int) else exchange,
                                             number)


@pytest.mark.parametrize("exchange,number", [("SHFE", 16384), ("INE", 4096), ("SHFE", -1), ("CME", 1)])
def test_slot_rule_rejects_numbers_out_of_range(exchange, number):
    with pytest.raises(ValueError):
        mdfeed.slot_of(exchange, number)


def test_a_record_reads_back_what_the_c_layout_puts_where():
    raw = bytearray(336)
    raw[0:6] = b"cu2409"
    raw[16:24] = np.float64(72010.5).tobytes()
    raw[24:28] = np.uint32(4000000000).tobytes()
    raw[34:36] = np.uint16(1).tobytes()
    raw[176 + 4 * 4:176 + 4 * 5] = np.int32(-7).tobytes()  # bid_vol[4]
    raw[256 + 8 * 9:336] = np.float64(3.25).tobytes()       # ask_px[9]
    rec = np.frombuffer(bytes(raw), dtype=R.INSTRUMENT_DTYPE)[0]
    assert (rec["inst_id"], rec["last_px"], rec["volume"], rec["type"]) == (b"cu2409", 72010.5, 4000000000, 1)
    assert rec["bid_vol"][4] == -7 and rec["ask_px"][9] == 3.25
