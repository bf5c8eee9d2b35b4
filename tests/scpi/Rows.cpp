/*
 * Runs messages through a session and compares the reply and the whole error queue with what a row
 * expects. CheckRow drains the queue after each message, so errors never carry over from one row
 * to the next. CheckRows also gives every row a new bench, so settings don't carry over either.
 */
#include "Rows.h"

#include <doctest/doctest.h>

namespace testing {

std::vector<std::string> DrainErrors(scpi::Session &session)
{
    std::vector<std::string> errors;
    // More than the queue can hold: a queue that never empties fails here.
    for (std::size_t i = 0; i <= scpi::ErrorQueue::Depth; ++i) {
        // Reading an entry removes it, so the loop ends at the first "No error".
        std::string entry = session.Execute("SYST:ERR?");
        if (entry == "0,\"No error\"\n")
            return errors;
        if (!entry.empty() && entry.back() == '\n')
            entry.pop_back();
        errors.push_back(entry);
    }
    FAIL("the error queue does not empty");
    return errors;
}

std::string Joined(const std::vector<std::string> &entries)
{
    std::string joined;
    for (const std::string &entry : entries)
        joined += (joined.empty() ? "" : " | ") + entry;
    return joined;
}

std::string WordsText(const std::vector<scpi::PortWords> &pairs)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const scpi::PortWords &words : pairs) {
        if (!text.empty())
            text += ", ";
        for (int w = 0; w < 2; ++w) {
            if (w == 1)
                text += ' ';
            // Takes four bits at a time from the top, so 0x00A5 keeps its leading zeros.
            for (int shift = 12; shift >= 0; shift -= 4)
                text += digits[words[std::size_t(w)] >> shift & 0xF];
        }
    }
    return text;
}

void CheckRow(scpi::Session &session, const Row &row)
{
    CAPTURE(row.Message);
    const std::string reply = session.Execute(row.Message);
    // A message without a reply gives an empty string, not a lone LF.
    CHECK(reply == (row.Reply.empty() ? "" : row.Reply + '\n'));
    CHECK(Joined(DrainErrors(session)) == Joined(row.Errors));
}

void CheckRows(const std::vector<Row> &rows, const std::vector<std::string> &setup)
{
    for (const Row &row : rows) {
        Bench bench;
        // Replies and errors of the setup are not checked here; errors it leaves would show up in
        // the row's queue.
        for (const std::string &message : setup)
            bench.Session.Execute(message);
        CheckRow(bench.Session, row);
    }
}

} // namespace testing
