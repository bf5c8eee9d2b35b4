// XDR: integers, booleans, opaque data and strings with their padding, read
// with every length bounded (by the record and by the caller), and written
// with their padding; the framed writer's record mark and datagram.
#include "Bytes.h"
#include "Rpc.h"

#include <doctest/doctest.h>

#include <functional>
#include <string>
#include <vector>

using testing::Hex;
using testing::HexText;

namespace {

// What one reading gives, as text: the value, or "garbage".
std::string Reading(const std::function<std::string(rpc::XdrReader &)> &read, rpc::XdrReader &reader)
{
    // Turning the exception into text lets a table row state failure in the same column as a
    // value. Only rpc::Garbage is caught, so any other exception still fails the test. The reader
    // is the caller's, which can then ask it how much is left.
    try {
        return read(reader);
    } catch (const rpc::Garbage &) {
        return "garbage";
    }
}

// These helpers return the reading as a function, so a table row can name the item and its bound
// and have it run later on the row's own bytes.
std::function<std::string(rpc::XdrReader &)> U32() { return [](rpc::XdrReader &r) { return std::to_string(r.U32()); }; }
std::function<std::string(rpc::XdrReader &)> I32() { return [](rpc::XdrReader &r) { return std::to_string(r.I32()); }; }
std::function<std::string(rpc::XdrReader &)> Bool() { return [](rpc::XdrReader &r) { return r.Bool() ? "true" : "false"; }; }
std::function<std::string(rpc::XdrReader &)> Opaque(std::size_t most)
{
    // The bound is captured by value because the returned function is called long after this one
    // has returned.
    return [most](rpc::XdrReader &r) { return std::string(r.Opaque(most)); };
}
std::function<std::string(rpc::XdrReader &)> String(std::size_t most)
{
    return [most](rpc::XdrReader &r) { return std::string(r.String(most)); };
}
// Fixed data has no length word in the record; the size comes from the caller alone, and the
// padding still follows from it.
std::function<std::string(rpc::XdrReader &)> Fixed(std::size_t size)
{
    return [size](rpc::XdrReader &r) { return std::string(r.Fixed(size)); };
}

} // namespace

TEST_CASE("XDR items are read big-endian, padded to four bytes, every length within the record and its bound")
{
    // Left shows that the padding was consumed along with the data: the row with 4 bytes of data
    // leaves the 4 bytes after it, and the row with 5 bytes and 3 of padding leaves none.
    struct Case {
        std::string Name;
        std::string Bytes;
        std::function<std::string(rpc::XdrReader &)> Read;
        std::string Value;
        std::size_t Left; // after the item, when it was read
    };
    // The two huge sizes test the arithmetic as well as the limit. With a bound of size_t(-1) only
    // the record's end can stop the length ffffffff. Rounding size_t(-2) up to a multiple of four
    // wraps round to 0, so a size has to be compared with what is left before it is padded.
    const std::vector<Case> cases{
        {"an unsigned integer", Hex("01020304"), U32(), "16909060", 0},
        {"the largest unsigned integer", Hex("ffffffff"), U32(), "4294967295", 0},
        {"a negative integer", Hex("fffffffe"), I32(), "-2", 0},
        {"the least integer", Hex("80000000"), I32(), "-2147483648", 0},
        {"an integer and what follows", Hex("00000001 aa"), U32(), "1", 1},
        {"an integer cut short", Hex("000001"), U32(), "garbage", 0},
        {"no integer at all", "", U32(), "garbage", 0},
        {"false", Hex("00000000"), Bool(), "false", 0},
        {"true", Hex("00000001"), Bool(), "true", 0},
        {"a boolean of 2", Hex("00000002"), Bool(), "garbage", 0},
        {"a boolean with its top bit", Hex("80000001"), Bool(), "garbage", 0},
        {"empty opaque data", Hex("00000000"), Opaque(8), "", 0},
        {"opaque data of 1 byte, 3 of padding", Hex("00000001 61000000"), Opaque(8), "a", 0},
        {"opaque data of 3 bytes, 1 of padding", Hex("00000003 61626300"), Opaque(8), "abc", 0},
        {"opaque data of 4 bytes, no padding", Hex("00000004 61626364 0000002a"), Opaque(8), "abcd", 4},
        {"opaque data of 5 bytes, 3 of padding", Hex("00000005 61626364 65000000"), Opaque(8), "abcde", 0},
        {"opaque data exactly at its bound", Hex("00000004 61626364"), Opaque(4), "abcd", 0},
        {"opaque data past its bound", Hex("00000005 61626364 65000000"), Opaque(4), "garbage", 0},
        {"a length past the bound whatever follows", Hex("00000009"), Opaque(8), "garbage", 0},
        {"opaque data past the end of the record", Hex("00000008 61626364"), Opaque(64), "garbage", 0},
        {"opaque data without its padding", Hex("00000003 616263"), Opaque(64), "garbage", 0},
        {"opaque data with part of its padding", Hex("00000001 6100"), Opaque(64), "garbage", 0},
        {"the largest length, unbounded", Hex("ffffffff 61626364"), Opaque(std::size_t(-1)), "garbage", 0},
        {"a length cut short", Hex("0000"), Opaque(64), "garbage", 0},
        {"a string", Hex("00000005 696e7374 30000000"), String(16), "inst0", 0},
        {"a string past its bound", Hex("00000005 696e7374 30000000"), String(4), "garbage", 0},
        {"fixed data and its padding", Hex("61626300 00000007"), Fixed(3), "abc", 4},
        {"fixed data of 8 bytes", Hex("01020304 05060708"), Fixed(8), Hex("01020304 05060708"), 0},
        {"no fixed data", Hex("00000007"), Fixed(0), "", 4},
        {"fixed data past the end", Hex("616263"), Fixed(3), "garbage", 0},
        {"fixed data of a size past any record", Hex("61626364"), Fixed(std::size_t(-2)), "garbage", 0},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        // A new reader for every row, over bytes the table owns and keeps for the whole loop.
        rpc::XdrReader reader(c.Bytes);
        // This has to come before the check of Left, since it is the reading that moves the reader
        // on.
        CHECK(Reading(c.Read, reader) == c.Value);
        // Where a reading fails, nothing is said about the position it stops at, so the 0 in the
        // garbage rows is not compared.
        if (c.Value != "garbage")
            CHECK(reader.Left() == c.Left);
    }
}

TEST_CASE("XDR items are written big-endian with zero padding to four bytes")
{
    struct Case {
        std::string Name;
        std::function<void(rpc::XdrWriter &)> Write;
        std::string Bytes;
    };
    // The string with a NUL is built with its length, 3, because a plain literal would end at the
    // NUL. Its bytes 61 00 62 are followed by one more 00 that is padding, so only the length word
    // tells data from padding.
    const std::vector<Case> cases{
        {"an unsigned integer", [](rpc::XdrWriter &w) { w.U32(0x01020304); }, "01020304"},
        {"a negative integer", [](rpc::XdrWriter &w) { w.I32(-2); }, "fffffffe"},
        {"true and false", [](rpc::XdrWriter &w) { w.Bool(true); w.Bool(false); }, "00000001 00000000"},
        {"empty opaque data", [](rpc::XdrWriter &w) { w.Opaque(""); }, "00000000"},
        {"1 byte", [](rpc::XdrWriter &w) { w.Opaque("a"); }, "00000001 61000000"},
        {"2 bytes", [](rpc::XdrWriter &w) { w.Opaque("ab"); }, "00000002 61620000"},
        {"3 bytes", [](rpc::XdrWriter &w) { w.Opaque("abc"); }, "00000003 61626300"},
        {"4 bytes", [](rpc::XdrWriter &w) { w.Opaque("abcd"); }, "00000004 61626364"},
        {"5 bytes", [](rpc::XdrWriter &w) { w.Opaque("abcde"); }, "00000005 61626364 65000000"},
        {"a string with a NUL in it", [](rpc::XdrWriter &w) { w.String(std::string("a\0b", 3)); },
         "00000003 61006200"},
        {"items one after the other", [](rpc::XdrWriter &w) { w.String("inst0"); w.U32(7); },
         "00000005 696e7374 30000000 00000007"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        rpc::XdrWriter writer;
        c.Write(writer);
        // Both sides are shown as hexadecimal, so a failed check prints readable bytes, and the
        // spaces in the table don't count.
        CHECK(HexText(writer.Bytes()) == HexText(Hex(c.Bytes)));
    }
}

TEST_CASE("opaque data of any length reads back as written, within a bound of its length and not below")
{
    // Sizes 0 to 9 go through each remainder of a division by four at least twice, so every amount
    // of padding from 0 to 3 is met.
    for (std::size_t size = 0; size <= 9; ++size) {
        CAPTURE(size);
        const std::string data(size, 'x');
        rpc::XdrWriter writer;
        writer.Opaque(data);
        // A known value after the data: it reads back as 42 only if the reader stops exactly at
        // the end of the padding. For size 5 that is 4 + 5 + 3 = 12 bytes in, out of 16.
        writer.U32(42);
        CHECK(writer.Bytes().size() % 4 == 0);
        rpc::XdrReader reader(writer.Bytes());
        // The bound equals the length, so this also shows that the limit is inclusive.
        CHECK(reader.Opaque(size) == data);
        CHECK(reader.U32() == 42);
        CHECK(reader.Left() == 0);
        // Size 0 has no smaller bound: size - 1 would wrap to the largest size_t and nothing would
        // be thrown.
        if (size > 0) {
            // A second reader is needed because the first has already read to the end.
            rpc::XdrReader tight(writer.Bytes());
            CHECK_THROWS_AS(tight.Opaque(size - 1), rpc::Garbage);
        }
    }
}

TEST_CASE("a framed writer gives its record with the last fragment's mark, or a datagram without one, and starts again")
{
    rpc::XdrWriter framed(true);
    // A framed writer holds four zero bytes from the start, the room where Record later puts the
    // mark.
    CHECK(HexText(framed.Bytes()) == "00000000");
    framed.U32(1);
    framed.Opaque("ab");
    CHECK(HexText(framed.Bytes()) == "00000000 00000001 00000002 61620000");
    // The mark is the top bit plus the length after it: 4 for the integer, 4 for the opaque
    // length, 2 of data and 2 of padding make 12, or 0c. The room for the mark is not counted.
    CHECK(HexText(framed.Record()) == "8000000c 00000001 00000002 61620000");
    CHECK(HexText(framed.Bytes()) == "00000000");
    CHECK(HexText(framed.Record()) == "80000000"); // an empty record
    framed.U32(2);
    // Datagram leaves out the room for the mark, yet the writer keeps it for the next record, as
    // the check after this one shows.
    CHECK(HexText(framed.Datagram()) == "00000002");
    CHECK(HexText(framed.Bytes()) == "00000000");

    rpc::XdrWriter plain;
    plain.U32(3);
    CHECK(HexText(plain.Datagram()) == "00000003");
    // Datagram leaves an unframed writer unframed, so it is truly empty again; only Record changes
    // its mode.
    CHECK(plain.Bytes().empty());
    plain.U32(4);
    // The mark goes in front of bytes that were written without room for it, and the length still
    // counts just those 4 bytes.
    CHECK(HexText(plain.Record()) == "80000004 00000004");
    CHECK(HexText(plain.Bytes()) == "00000000"); // framed from now on
    plain.U32(5);
    CHECK(HexText(plain.Record()) == "80000004 00000005");
}
