/* The recorder's CSV format, written by mdrecorder for every update and by mdsub for its
 * replica: one definition of a published format (columns and number formats never change). */
#ifndef MDFEED_RECORDER_CSV_H
#define MDFEED_RECORDER_CSV_H

#include <stdio.h>

#include "mdfeed/commonheader.h"

#define MDFEED_RECORDER_CSV_HEADER                                                                 \
    "type,inst_id,update_time,update_milli_sec,change_no,last_px,volume,turnover,open_interest,"   \
    "bid1_volume,bid1_price,bid2_volume,bid2_price,bid3_volume,bid3_price,bid4_volume,bid4_price," \
    "bid5_volume,bid5_price,ask1_volume,ask1_price,ask2_volume,ask2_price,ask3_volume,ask3_price," \
    "ask4_volume,ask4_price,ask5_volume,ask5_price,bid_volume,bid_amount,ask_volume,ask_amount,"   \
    "highest_price,lowest_price\n"

/* One line of one record; the result of fprintf. */
static inline int mdfeed_write_csv_line(FILE* f, const instrument* inst) {
    return fprintf(
        f,
        "%u,%.15s,%u,%d,%d,%.2f,%d,%.2f,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%d,"
        "%.2f,%d,%.2f,%d,%.2f,%d,%.2f,%.2f,%.2f\n",
        (unsigned)inst->type, (const char*)inst->inst_id, inst->update_time, (int)inst->update_milli_sec,
        (int)inst->change_no, inst->last_px, (int)inst->volume, inst->turnover, inst->open_interest, inst->bid_vol[0],
        inst->bid_px[0], inst->bid_vol[1], inst->bid_px[1], inst->bid_vol[2], inst->bid_px[2], inst->bid_vol[3],
        inst->bid_px[3], inst->bid_vol[4], inst->bid_px[4], inst->ask_vol[0], inst->ask_px[0], inst->ask_vol[1],
        inst->ask_px[1], inst->ask_vol[2], inst->ask_px[2], inst->ask_vol[3], inst->ask_px[3], inst->ask_vol[4],
        inst->ask_px[4], inst->bid_totvol, inst->bid_totamount, inst->ask_totvol, inst->ask_totamount,
        inst->highest_price, inst->lowest_price);
}

#endif /* MDFEED_RECORDER_CSV_H */
