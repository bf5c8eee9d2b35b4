// Record marking: a stream cut into records whatever pieces it comes in, the
// fragments of one record joined, a record cut short waiting for the rest,
// and a mark that would take a record past its bound ending the stream.
#include "Rpc.h"

#include "Bytes.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using testing::Hex;

TEST_CASE("a stream is cut into records of their fragments, however its bytes are cut")
{
    // Most bounds the joined data of one record, without the marks: four bytes of data behind a
    // four-byte mark still fit a bound of 4.
    struct Case {
        std::string Name;
        std::string Bytes;
        std::size_t Most;
        std::vector<std::string> Records;
        bool Followed;        // Feed kept returning true
        std::size_t Buffered; // while followed
    };
    // The top bit of a mark says the fragment is the record's last, the other 31 bits give its
    // length: 80000003 is a last fragment of 3 bytes. Buffered counts marks as well as data, so
    // two one-byte fragments and half a mark make 5 + 5 + 2 = 12.
    const std::vector<Case> cases{
        {"one record in one fragment", Hex("80000003 616263"), 64, {"abc"}, true, 0},
        {"an empty record", Hex("80000000"), 64, {""}, true, 0},
        {"several fragments", Hex("00000002 6162 00000000 80000001 63"), 64, {"abc"}, true, 0},
        {"one-byte fragments", Hex("00000001 61 00000001 62 00000001 63 80000001 64"), 64, {"abcd"}, true, 0},
        {"two records", Hex("80000001 61 80000002 6263"), 64, {"a", "bc"}, true, 0},
        {"a record cut short", Hex("80000004 6162"), 64, {}, true, 6},
        {"a mark cut short", Hex("800000"), 64, {}, true, 3},
        {"a fragment waiting for the next", Hex("00000001 61"), 64, {}, true, 5},
        {"fragments and a mark waiting", Hex("00000001 61 00000001 62 0000"), 64, {}, true, 12},
        {"a record, then the start of another", Hex("80000001 61 80000002 62"), 64, {"a"}, true, 5},
        {"a record exactly at the bound", Hex("80000004 61626364"), 4, {"abcd"}, true, 0},
        {"records each within the bound", Hex("80000003 616263 80000003 646566"), 4, {"abc", "def"}, true, 0},
        {"a mark past the bound", Hex("80000005 61626364 65"), 4, {}, false, 0},
        {"fragments together past the bound", Hex("00000003 616263 80000002 6465"), 4, {}, false, 0},
        {"a record, then a mark past the bound", Hex("80000001 61 80000009 80000001 62"), 4, {"a"}, false, 0},
        {"the largest mark, never allocated", Hex("ffffffff 61"), 128 * 1024, {}, false, 0},
        {"the largest fragment that is not the last", Hex("7fffffff"), 128 * 1024, {}, false, 0},
    };
    for (const Case &c : cases) {
        // Pieces of 1 byte split every mark, pieces of 3 fall at shifting places within the
        // four-byte marks, and 4096 hands over each row whole.
        for (const std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
            CAPTURE(c.Name);
            CAPTURE(piece);
            rpc::RecordAssembler assembler(c.Most);
            std::vector<std::string> records;
            bool followed = true;
            for (std::size_t at = 0; at < c.Bytes.size(); at += piece) {
                const bool fed = assembler.Feed(std::string_view(c.Bytes).substr(at, piece), records);
                // Must run before followed is updated, as it compares this result with the earlier
                // ones. The inner parentheses are needed because doctest can't take apart an
                // expression with || in it.
                CHECK((followed || !fed)); // once lost, the stream stays lost
                followed = followed && fed;
            }
            // Records completed before the stream was lost are still handed out, as in the row
            // that gives "a" and then fails.
            CHECK(records == c.Records);
            CHECK(followed == c.Followed);
            if (c.Followed)
                CHECK(assembler.Buffered() == c.Buffered);
        }
    }
}

TEST_CASE("a record written with its mark is cut out again, and a lost stream takes nothing more")
{
    rpc::XdrWriter writer(true);
    writer.String("DIG:DATA?");
    // The nine characters take 4 bytes of length, 9 of text and 3 of padding, so the record is 16
    // bytes behind its four-byte mark.
    const std::string record = writer.Record();
    rpc::RecordAssembler assembler(64);
    std::vector<std::string> records;
    CHECK(assembler.Feed(record + record, records));
    // REQUIRE stops the test here, since the lines below index both records.
    REQUIRE(records.size() == 2);
    CHECK(records[0] == record.substr(4));
    CHECK(records[1] == record.substr(4));

    records.clear();
    CHECK_FALSE(assembler.Feed(Hex("80000041"), records)); // 65 bytes
    // This record is well formed, but after a refused mark it must not be taken as a new start.
    CHECK_FALSE(assembler.Feed(record, records));
    CHECK(records.empty());
}
