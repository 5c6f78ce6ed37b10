/*
 * Renders the archiver's running counts as one Prometheus text: each figure is loaded from
 * ArchiverStats and appended through Exposition, with the archive's name as a label on every
 * series.
 */
#include "ArchiveMetrics.h"

#include "PromTextfile.h"
#include "mdfeed_version.h"

namespace mdarchive {

// The figures are loaded one after another, so a text may mix moments a little apart while the
// archiver works. Nothing is reset here, as Prometheus works out rates from a counter's running
// total.
std::string ArchiveMetricsText(const ArchiverStats& st, const std::string& name) {
    // Exposition puts this label into each series as it stands, so the name is escaped first.
    mdfeed_metrics::Exposition m("archive=\"" + mdfeed_metrics::LabelValue(name) + "\"");
    m.Counter("mdarchive_rows_read_total", "Ticks rows made from the tape or the ring: updates and table dumps.",
              st.rows.load());
    m.Counter("mdarchive_rows_from_tape_total",
              "Ticks rows read whole from the publisher's tape, each its change's own state (the others: table "
              "dumps, or rows of a publisher run without a tape, holding the state found when read).",
              st.fromTape.load());
    m.Counter("mdarchive_rows_inserted_total", "Ticks rows ClickHouse took.", st.inserted.load());
    m.Counter("mdarchive_rows_spooled_total", "Ticks rows written to the spool.", st.spooled.load());
    m.Counter("mdarchive_rows_sent_straight_total",
              "Ticks rows sent straight to ClickHouse because the spool could not take them.", st.sentStraight.load());
    // One family with a sample per cause: HELP and TYPE are written once, and the samples have to
    // follow before another family begins, as Sample prints the last name given.
    m.Family("mdarchive_rows_lost_total", "counter",
             "Updates not in the archive: lap (the reader fell a ring behind), spool_full and spool_unwritable "
             "(neither the spool nor ClickHouse took them).");
    m.Sample(static_cast<double>(st.lapped.load()), "cause=\"lap\"");
    m.Sample(static_cast<double>(st.spoolFullLost.load()), "cause=\"spool_full\"");
    m.Sample(static_cast<double>(st.spoolUnwritableLost.load()), "cause=\"spool_unwritable\"");
    m.Counter("mdarchive_rows_rejected_total",
              "Ticks rows in batches ClickHouse refused for good, set aside in the spool's rejected folder.",
              st.rejectedRows.load());
    m.Counter("mdarchive_laps_total", "Times the reader fell a whole ring behind the publisher.", st.laps.load());
    m.Counter("mdarchive_insert_failures_total", "Inserts ClickHouse did not take.", st.insertFailures.load());
    m.Counter("mdarchive_spool_unremovable_total", "Batches ClickHouse took whose spool file could not be removed.",
              st.unremovable.load());
    m.Gauge("mdarchive_spool_bytes", "Bytes of batches waiting in the spool.",
            static_cast<double>(st.spoolBytes.load()));
    m.Gauge("mdarchive_spool_files", "Batches waiting in the spool.", static_cast<double>(st.spoolFiles.load()));
    // A value below 0 leaves the whole family out, so the series is absent rather than a
    // misleading 0.
    const int up = st.clickhouseUp.load();
    if (up >= 0) m.Gauge("mdarchive_clickhouse_up", "1 when ClickHouse answered the last request, else 0.", up);
    // The value is a constant, since samples are numbers while version and build are text.
    m.Family("mdarchive_build_info", "gauge", "The program's version and build (labels); always 1.");
    m.Sample(1, "version=\"" + mdfeed_metrics::LabelValue(MDFEED_VERSION) + "\",build=\"" +
                    mdfeed_metrics::LabelValue(MDFEED_BUILD_ID) + "\"");
    return m.Text();
}

}  // namespace mdarchive
