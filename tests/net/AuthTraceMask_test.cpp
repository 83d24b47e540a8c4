/*
 * Checks that the secrets a client sends during an SMTP AUTH exchange come out as asterisks in a
 * trace, while commands and server replies stay readable. The tests drive one mask object with a
 * sequence of pieces, each tagged with its direction, and compare what may be shown. The mask
 * carries state from piece to piece: an AUTH command opens the exchange and a final reply from the
 * other side closes it. So pieces must arrive in the order they crossed the wire, including those
 * passed to track because nobody traced them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/AuthTraceMask.h"

namespace {

using Dir = AuthTraceMask::Direction;

// Feeds each piece in turn and returns what the trace may show of it.
std::vector<std::string> run(AuthTraceMask& mask, const std::vector<std::pair<Dir, std::string>>& pieces)
{
    std::vector<std::string> out;
    for (const auto& [dir, text] : pieces) {
        // A false result from mask means the piece may be shown as it is, so the original text
        // goes into the list. The output thus has one entry per input piece and can be compared
        // with the expected list directly.
        String masked;
        if (mask.mask(dir, text.data(), static_cast<int>(text.size()), masked))
            out.emplace_back(masked.pointer, masked.length);
        else
            out.push_back(text);
    }
    return out;
}

// The directions are those of the tracing program: a client trace has AUTH under S, a server trace
// has it under R. The mask must take the side that said AUTH as the client.
constexpr Dir S = AuthTraceMask::Sent;
constexpr Dir R = AuthTraceMask::Read;

}  // namespace

TEST(AuthTraceMask, MasksTheClientSideOfAnExchange)
{
    // A case pairs the pieces on the wire with the trace expected for them, entry by entry.
    struct Case {
        const char* name;
        std::vector<std::pair<Dir, std::string>> in;
        std::vector<std::string> out;
    };
    // Masking keeps the length, the line ends and the AUTH command with its mechanism: "AUTH LOGIN
    // dXNlcg==" becomes "AUTH LOGIN ********". Client text is masked for as long as the exchange
    // is open, so a NOOP sent before the 235 arrives is masked too. Replies 235, 535 and 501 end
    // the exchange; 334 and 250 do not. A keyword or reply code may be split between pieces, as in
    // "AU" and "TH CRAM-MD5" or "23" and "5". AUTH counts only as a whole word at the start of a
    // client line, so AUTHX, XAUTH and "250-AUTH" open nothing.
    const std::vector<Case> cases = {
        {"login, client trace",
         {{R, "220 hi\r\n"}, {S, "AUTH LOGIN\r\n"}, {R, "334 VXNlcm5hbWU6\r\n"}, {S, "dXNlcg==\r\n"},
          {R, "334 UGFzc3dvcmQ6\r\n"}, {S, "c2VjcmV0\r\n"}, {R, "235 2.7.0 ok\r\n"}, {S, "MAIL FROM:<a@b>\r\n"}},
         {"220 hi\r\n", "AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "********\r\n", "334 UGFzc3dvcmQ6\r\n",
          "********\r\n", "235 2.7.0 ok\r\n", "MAIL FROM:<a@b>\r\n"}},
        {"plain with initial response, server trace",
         {{R, "auth plain AGFsaWNlAHNlY3JldA==\r\n"}, {S, "235 ok\r\n"}, {R, "QUIT\r\n"}},
         {"auth plain ********************\r\n", "235 ok\r\n", "QUIT\r\n"}},
        {"failed exchange ends with the error reply",
         {{S, "AUTH PLAIN\r\n"}, {R, "334 \r\n"}, {S, "AGFsaWNlAHNlY3JldA==\r\n"}, {R, "535 5.7.8 no\r\n"},
          {S, "RSET\r\n"}},
         {"AUTH PLAIN\r\n", "334 \r\n", "********************\r\n", "535 5.7.8 no\r\n", "RSET\r\n"}},
        {"pieces split anywhere",
         {{S, "AU"}, {S, "TH CRAM-MD5"}, {S, " abc\r"}, {S, "\nxyz"}, {R, "33"}, {R, "4 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"},
          {S, "dGlt IGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n"}, {R, "250-x\r\n"}, {S, "*\r\n"}, {R, "23"}, {R, "5\r\n"},
          {S, "NOOP\r\n"}},
         {"AU", "TH CRAM-MD5", " ***\r", "\n***", "33", "4 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n",
          "*************************************************\r\n", "250-x\r\n", "*\r\n", "23", "5\r\n", "NOOP\r\n"}},
        {"no AUTH: nothing masked, also not a reply line",
         {{S, "EHLO x\r\n"}, {R, "250-AUTH PLAIN LOGIN\r\n250 OK\r\n"}, {S, "AUTHX y\r\nXAUTH z\r\n"}},
         {"EHLO x\r\n", "250-AUTH PLAIN LOGIN\r\n250 OK\r\n", "AUTHX y\r\nXAUTH z\r\n"}},
        {"commands pipelined before AUTH: their 250 does not end it",
         {{S, "RSET\r\nAUTH LOGIN\r\n"}, {R, "250 2.0.0 ok\r\n"}, {R, "334 VXNlcm5hbWU6\r\n"},
          {S, "dXNlcg==\r\n"}, {R, "334 UGFzc3dvcmQ6\r\n"}, {S, "c2VjcmV0\r\n"}, {R, "235 2.7.0 ok\r\n"}},
         {"RSET\r\nAUTH LOGIN\r\n", "250 2.0.0 ok\r\n", "334 VXNlcm5hbWU6\r\n", "********\r\n",
          "334 UGFzc3dvcmQ6\r\n", "********\r\n", "235 2.7.0 ok\r\n"}},
        {"tab separators",
         {{S, "AUTH\tPLAIN\tAGFsaWNl\r\n"}, {R, "535 no\r\n"}, {S, "auth\tlogin\r\n"}, {R, "334 x\r\n"},
          {S, "dXNlcg==\r\n"}, {R, "501 cancelled\r\n"}},
         {"AUTH\tPLAIN\t********\r\n", "535 no\r\n", "auth\tlogin\r\n", "334 x\r\n", "********\r\n",
          "501 cancelled\r\n"}},
        {"long lines before and after",
         {{S, "EHLO a-rather-long-client-name.example\r\nAUTH LOGIN\r\n"},
          {R, "250-a-rather-long-server-line\r\n334 VXNlcm5hbWU6\r\n"},
          {S, "bG9uZy11c2VyLW5hbWUtd2l0aC1tYW55LWJ5dGVz\r\n"}, {R, "235 authenticated\r\n"}},
         {"EHLO a-rather-long-client-name.example\r\nAUTH LOGIN\r\n",
          "250-a-rather-long-server-line\r\n334 VXNlcm5hbWU6\r\n",
          "****************************************\r\n", "235 authenticated\r\n"}},
        {"several lines in one record",
         {{S, "AUTH LOGIN dXNlcg==\r\n"}, {R, "334 UGFzc3dvcmQ6\r\n"}, {S, "c2VjcmV0\r\nNOOP\r\n"},
          {R, "235 ok\r\n250 ok\r\n"}, {S, "QUIT\r\n"}},
         {"AUTH LOGIN ********\r\n", "334 UGFzc3dvcmQ6\r\n", "********\r\n****\r\n", "235 ok\r\n250 ok\r\n",
          "QUIT\r\n"}},
    };
    for (const Case& c : cases) {
        // A new mask for each case keeps an exchange left open by one case from masking the next.
        // Each sequence ends with its exchange closed, which the second check confirms.
        AuthTraceMask mask;
        EXPECT_EQ(run(mask, c.in), c.out) << c.name;
        EXPECT_FALSE(mask.inExchange()) << c.name;
    }
}

TEST(AuthTraceMask, ResetEndsAnExchange)
{
    AuthTraceMask mask;
    run(mask, {{S, "AUTH LOGIN\r\n"}});
    EXPECT_TRUE(mask.inExchange());
    mask.reset();
    EXPECT_FALSE(mask.inExchange());
    // The same line would be masked inside an exchange, so seeing it unchanged shows that reset
    // dropped the state.
    EXPECT_EQ(run(mask, {{S, "dXNlcg==\r\n"}}), std::vector<std::string>{"dXNlcg==\r\n"});
}

// The state follows bytes passed without a trace, so masking is right from
// the first traced byte on.
TEST(AuthTraceMask, TrackedBytesKeepTheState)
{
    AuthTraceMask mask;
    // The cut falls inside the word LOGIN, after a long line, so track must join an unfinished
    // line across calls just as mask does.
    const std::string untraced[] = {"EHLO a-rather-long-client-name.example\r\nAUTH LO", "GIN\r\n"};
    for (const std::string& text : untraced)
        mask.track(S, text.data(), static_cast<int>(text.size()));
    // The last argument is the byte count, here 4 + 12 + 2 = 18 with the line end.
    mask.track(R, "334 VXNlcm5hbWU6\r\n", 18);
    EXPECT_TRUE(mask.inExchange());
    EXPECT_EQ(run(mask, {{S, "dXNlcg==\r\n"}, {R, "334 UGFzc3dvcmQ6\r\n"}, {S, "c2Vj"}}),
              (std::vector<std::string>{"********\r\n", "334 UGFzc3dvcmQ6\r\n", "****"}));
    // The client's line began in a traced piece and ends in an untraced one; both calls have to
    // work on the same state for the 235 to close the exchange.
    mask.track(S, "cmV0\r\n", 6);
    mask.track(R, "235 ok\r\n", 8);
    EXPECT_FALSE(mask.inExchange());
    EXPECT_EQ(run(mask, {{S, "QUIT\r\n"}}), std::vector<std::string>{"QUIT\r\n"});
}
