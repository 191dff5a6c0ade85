// Records framed from whatever bytes the command pipe gives, cut anywhere.
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "record_framer.h"
#include "servo.h"
#include "support.h"

namespace {

// What the framer makes of reads: records as "option:data1", and the bytes dropped.
std::pair<std::vector<std::string>, std::uint64_t> frame(record_framer &f,
                                                         const std::vector<std::pair<std::string, bool>> &reads)
{
    // Records are gathered as the letter, a colon and data1 in decimal, so a whole list can be
    // compared at once.
    std::vector<std::string> got;
    for (const auto &[bytes, drained] : reads) {
        // The second argument says whether this read emptied the pipe; false means the read filled
        // the buffer and the rest of a write is still to come.
        f.load(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), drained);
        my_msg_struct r{};
        // Every record the framer can make is taken after each load, before the next read is
        // given.
        while (f.next(r))
            got.push_back(std::string(1, r.option) + ":" + std::to_string(r.data1));
    }
    // The dropped count is taken once, after the last read, so it is the total over all of them.
    return {got, f.take_dropped()};
}

TEST(RecordFramer, ReassemblesRecordsCutAtEveryPoint)
{
    const std::string all = bytes_of(record('N', 1000000)) + bytes_of(record('T', -2, 3, 4)) +
                            bytes_of(record('X', INT64_MIN));
    // The cut runs from 0 to all.size() inclusive, so an empty first read and an empty drained
    // second read are both tried.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        record_framer f;
        // The first read filled the buffer: the rest of a write is still to come.
        const auto [got, dropped] = frame(f, {{all.substr(0, cut), false}, {all.substr(cut), true}});
        EXPECT_EQ(got, (std::vector<std::string>{"N:1000000", "T:-2", "X:" + std::to_string(INT64_MIN)}))
            << "cut at " << cut;
        EXPECT_EQ(dropped, 0u);
        // After the drained read nothing may stay held, however the bytes were split.
        EXPECT_EQ(f.held(), 0u);
    }
}

TEST(RecordFramer, StrayBytesNeverMakeAWidthNorShiftTheRecordsAfter)
{
    // n128 is the record for position 128 (width 1500000) and n0 the one for position 0 (width
    // 1000000).
    const std::string n128 = bytes_of(record('N', 1500000)), n0 = bytes_of(record('N', 1000000));
    // The first 8 bytes of a ramp record: a write cut short.
    const std::string torn = bytes_of(record('T', 1200000, 1300000, 100)).substr(0, 8);
    const struct {
        const char *what;
        std::vector<std::pair<std::string, bool>> reads;
        std::vector<std::string> records;
        // The dropped count is in bytes. For example, "128\n" drops 4, and 27 'N's and a newline,
        // as long as a record, drop 28 with no record made.
        std::uint64_t dropped;
    } cases[] = {
        {"echo N, read alone", {{n128, true}, {"N\n", true}, {n0, true}}, {"N:1500000", "N:1000000"}, 2},
        {"echo N and a record in one read", {{"N\n" + n0, true}}, {"N:1000000"}, 2},
        {"echo 128, then records", {{"128\n", true}, {n0 + n128, true}}, {"N:1000000", "N:1500000"}, 4},
        {"a record, then echo N, in one read", {{n128 + "N\n", true}, {n0, true}}, {"N:1500000", "N:1000000"}, 2},
        {"text as long as a record", {{std::string(27, 'N') + "\n", true}, {n0, true}}, {"N:1000000"}, 28},
        {"a torn record, then a whole one", {{torn + n0, true}}, {"N:1000000"}, 8},
        {"a torn record left in the pipe", {{n128 + torn, false}, {n0, true}}, {"N:1500000", "N:1000000"}, 8},
        {"zeros: no record of letter 0 unless a whole write", {{std::string(56, '\0'), true}, {n0, true}},
         {"N:1000000"}, 56},
        {"zeros left of a torn write, then a record", {{std::string(4, '\0') + n0, true}}, {"N:1000000"}, 4},
        {"records of unknown letters, each a write", {{std::string(1, 'Z') + std::string(27, '\0'), true},
                                                      {std::string(1, 'Q') + std::string(27, '\0') + n0, true}},
         {"Z:0", "Q:0", "N:1000000"}, 0},
    };
    for (const auto &c : cases) {
        // A fresh framer for each case, so no bytes or counts carry over.
        record_framer f;
        const auto [got, dropped] = frame(f, c.reads);
        EXPECT_EQ(got, c.records) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
    }
    // A write larger than a pipe keeps whole can be torn anywhere, and a
    // record written meanwhile lands in the gap.
    const std::string ramps[] = {bytes_of(record('T', 1000000, 1996093, 19921)), n128,
                                 bytes_of(record('T', 1996093, 1000000, 0))};
    for (const std::string &first : ramps) {
        for (const std::string &second : ramps) {
            // k runs from 1 to one less than the record's length, so the first record is always
            // torn and never whole.
            for (std::size_t k = 1; k < first.size(); ++k) {
                record_framer f;
                const auto [got, dropped] = frame(f, {{first.substr(0, k) + second, true}});
                // Only the second record is expected: its letter, and data1 read as a
                // little-endian 64-bit value at byte 4.
                EXPECT_EQ(got, (std::vector<std::string>{std::string(1, second[0]) + ":" +
                                                         std::to_string(le64(reinterpret_cast<const unsigned char *>(second.data()) + 4))}))
                    << "torn after " << k << " bytes of " << first[0] << ", then " << second[0];
                // Exactly the k bytes of the torn record are dropped, and none of the whole one.
                EXPECT_EQ(dropped, k);
            }
        }
    }
    // Huge positions still make records: their widths are the rule's own.
    record_framer f;
    EXPECT_EQ(frame(f, {{bytes_of(record('N', servo_width(INT_MAX))) +
                             bytes_of(record('T', servo_width(INT_MIN), servo_width(INT_MAX), 0)), true}}).first,
              (std::vector<std::string>{"N:" + std::to_string(servo_width(INT_MAX)),
                                        "T:" + std::to_string(servo_width(INT_MIN))}));
}

} // namespace
