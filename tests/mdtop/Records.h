// Small builders of instrument records for mdtop's tests.
#pragma once

#include <cstring>
#include <string>

#include "mdfeed/commonheader.h"

namespace mdtop_test {

inline instrument Record(const std::string& id, uint32_t changeNo, double last = 0) {
    instrument r;
    memset(&r, 0, sizeof r);
    strncpy(reinterpret_cast<char*>(r.inst_id), id.c_str(), sizeof(r.inst_id) - 1);
    r.change_no = changeNo;
    r.last_px = last;
    return r;
}

}  // namespace mdtop_test
