// The buffered standard output text file over a recording byte sink.
#include "platform/text_output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

using platform::TextOutput;

// A byte sink that records every open and every hand-over, and fails the
// hand-overs it is told to fail.
struct FakeSink {
    // One call to the write callback: the bytes it was given and the result it returned.
    struct HandOver {
        std::string bytes;
        int result;
    };

    // This is reported to the output through the open callback's out parameter.
    bool charDevice = false;
    // A nonzero value, such as kIoNotOpen, makes the open fail.
    int openResult = 0;
    int opens = 0;
    std::deque<int> writeResults;  // results of the next hand-overs; 0 after
    std::vector<HandOver> handOvers;

    // The open callback counts opens and reports charDevice. The write callback returns the next
    // queued result, or 0 once the queue is empty, and records every call.
    platform::ByteSink Sink() {
        return platform::ByteSink{
            [this](bool& isCharDevice) {
                ++opens;
                isCharDevice = charDevice;
                return openResult;
            },
            [this](const char* data, std::size_t size) {
                int result = 0;
                if (!writeResults.empty()) {
                    result = writeResults.front();
                    writeResults.pop_front();
                }
                handOvers.push_back({std::string(data, size), result});
                return result;
            }};
    }

    // The same, asking for whole lines.
    platform::ByteSink LineSink() {
        platform::ByteSink sink = Sink();
        sink.wholeLines = true;
        return sink;
    }

    // These are all hand-overs, failed ones included, which shows what was attempted even when
    // nothing arrived.
    std::vector<std::string> Attempts() const {
        std::vector<std::string> all;
        for (const HandOver& h : handOvers) all.push_back(h.bytes);
        return all;
    }

    // What reached the system.
    std::string Delivered() const {
        std::string text;
        for (const HandOver& h : handOvers)
            if (h.result == 0) text += h.bytes;
        return text;
    }
};

struct CheckResult {
    bool raised = false;
    int code = 0;
    std::string className;
    std::string message;
};

// Outcome runs the action and catches only EInOutError; any other exception escapes the test. When
// nothing is raised, result keeps raised false.
template <class Action>
CheckResult Outcome(Action action) {
    CheckResult result;
    try {
        action();
    } catch (const platform::EInOutError& e) {
        result.raised = true;
        result.code = e.ErrorCode;
        result.className = e.ClassName();
        result.message = e.Message();
    }
    return result;
}

const std::string kCrLf = "\r\n";

// With nothing written, even Close never opens the sink.
TEST(TextOutput, NothingWrittenNeverOpens) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    EXPECT_NO_THROW(out.Check());
    out.Close();
    EXPECT_EQ(fake.opens, 0);
    EXPECT_TRUE(fake.handOvers.empty());
}

TEST(TextOutput, OpensOnceAtTheFirstWrite) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    out.WriteLine("a");
    out.WriteLine("b");
    EXPECT_EQ(fake.opens, 1);
    out.Close();
    EXPECT_EQ(fake.opens, 1);
}

// Ten lines of 30 bytes plus CRLF make 320 bytes. Hand-overs occur at 128 and 256 bytes, and the
// last 64 go out at Close.
TEST(TextOutput, FileHandsOverFullBuffersAndTheRestAtClose) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        const std::string line(30, static_cast<char>('a' + i));
        out.WriteLine(line);
        expected += line + kCrLf;
        // Short lines stay in the buffer until it is full.
        EXPECT_EQ(fake.handOvers.size(), expected.size() / TextOutput::kBufferSize);
    }
    ASSERT_EQ(expected.size(), 320u);
    out.Close();
    EXPECT_EQ(fake.Attempts(),
              (std::vector<std::string>{expected.substr(0, 128), expected.substr(128, 128), expected.substr(256)}));
}

// The 302 bytes of line and CRLF go out as two full 128-byte buffers during WriteLine; the
// remaining 44 'x' plus CRLF wait for Close.
TEST(TextOutput, FileLongLineGoesOutIn128BytePieces) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    const std::string line(300, 'x');
    out.WriteLine(line);
    ASSERT_EQ(fake.handOvers.size(), 2u);
    EXPECT_EQ(fake.handOvers[0].bytes.size(), 128u);
    EXPECT_EQ(fake.handOvers[1].bytes.size(), 128u);
    out.Close();
    ASSERT_EQ(fake.handOvers.size(), 3u);
    EXPECT_EQ(fake.handOvers[2].bytes, std::string(44, 'x') + kCrLf);
}

// 126 bytes plus CRLF fill the 128-byte buffer exactly, so it goes out at once and Close has
// nothing left to send.
TEST(TextOutput, ExactlyFullBufferLeavesNothingForClose) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    out.WriteLine(std::string(126, 'y'));
    ASSERT_EQ(fake.handOvers.size(), 1u);
    EXPECT_EQ(fake.handOvers[0].bytes, std::string(126, 'y') + kCrLf);
    out.Close();
    EXPECT_EQ(fake.handOvers.size(), 1u);  // no empty hand-over
}

// 127 bytes plus CR fill the buffer, so a file sink splits the CRLF: the '\n' goes out alone at
// Close.
TEST(TextOutput, LineBreakAcrossTheBufferEnd) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    out.WriteLine(std::string(127, 'z'));
    out.Close();
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{std::string(127, 'z') + "\r", "\n"}));
}

// Where reports go to another stream that may be the same file, no line is
// ever handed over in two parts, however long.
TEST(TextOutput, WholeLinesGoOutAtLineEndsOnly) {
    FakeSink fake;
    TextOutput out(fake.LineSink(), "\n");
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        // 3 to 300 bytes, a few longer than the buffer, written in parts.
        const std::string part(static_cast<std::size_t>(i * 37 % 150 + 3), static_cast<char>('a' + i % 26));
        out.WriteLine(part, "->", part);
        expected += part + "->" + part + "\n";
    }
    out.Write("unfinished");
    ASSERT_GT(fake.handOvers.size(), 5u);
    for (const auto& handOver : fake.handOvers) {
        EXPECT_GE(handOver.bytes.size(), TextOutput::kBufferSize) << "lines gather to a buffer's worth first";
        EXPECT_EQ(handOver.bytes.back(), '\n');
    }
    out.Close();
    EXPECT_EQ(fake.handOvers.back().bytes.substr(fake.handOvers.back().bytes.size() - 10), "unfinished");
    EXPECT_EQ(fake.Delivered(), expected + "unfinished");
}

// The 131 bytes end in '\r' but not a full CRLF, so nothing goes out. The '\n' completes the line
// at 132 bytes, which is at least 128, so it is handed over. "next" waits for Close.
TEST(TextOutput, WholeLinesWithALineBreakAcrossTwoWrites) {
    FakeSink fake;
    TextOutput out(fake.LineSink(), kCrLf);
    out.Write(std::string(130, 'z') + "\r");
    EXPECT_TRUE(fake.handOvers.empty());
    out.Write("\n");
    out.Write("next");
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{std::string(130, 'z') + kCrLf}));
    out.Close();
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{std::string(130, 'z') + kCrLf, "next"}));
}

// The 101-byte 'a' line plus 50 'b' bytes pass 128, so the 'a' line is handed over alone and fails
// with 101. The 'b' line, "more" and its line end are dropped. After Check, "next\n" starts fresh
// and goes out at Close.
TEST(TextOutput, WholeLinesFailedHandOverDropsTheLineInHand) {
    FakeSink fake;
    fake.writeResults = {101};
    TextOutput out(fake.LineSink(), "\n");
    const CheckResult failed = Outcome([&] {
        // The a line goes out once the buffer fills, and fails, while the
        // b line is in hand.
        out.Write(std::string(100, 'a') + "\n" + std::string(50, 'b'));
        out.Write("more");
        out.WriteLn();
        out.Check();
    });
    EXPECT_TRUE(failed.raised);
    EXPECT_EQ(failed.code, 101);
    out.WriteLine("next");
    out.Close();
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{std::string(100, 'a') + "\n", "next\n"}));
}

// On a character device with wholeLines, every line goes out at its end whole, even 201 bytes.
TEST(TextOutput, WholeLinesOnACharacterDeviceEveryLine) {
    FakeSink fake;
    fake.charDevice = true;
    TextOutput out(fake.LineSink(), "\n");
    out.WriteLine("ab");
    out.WriteLine(std::string(200, 'q'));
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{"ab\n", std::string(200, 'q') + "\n"}));
}

// On a character device without wholeLines, each line end triggers a hand-over, but long lines are
// still cut into 128-byte pieces: 200 'q' become 128 bytes, then 72 bytes plus CRLF.
TEST(TextOutput, CharacterDeviceHandsOverEveryLine) {
    FakeSink fake;
    fake.charDevice = true;
    TextOutput out(fake.Sink(), kCrLf);
    out.Write("ab");
    out.Write("cd");
    EXPECT_TRUE(fake.handOvers.empty());  // no line end yet
    out.WriteLn();
    out.Check();
    out.WriteLine();
    out.WriteLine(std::string(200, 'q'));
    out.Close();
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{"abcd\r\n", "\r\n", std::string(128, 'q'),
                                                         std::string(72, 'q') + kCrLf}));
}

TEST(TextOutput, CharacterDeviceCloseHandsOverAnUnfinishedLine) {
    FakeSink fake;
    fake.charDevice = true;
    TextOutput out(fake.Sink(), kCrLf);
    out.WriteLine("done");
    out.Write("partial");
    out.Close();
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{"done\r\n", "partial"}));
}

// The line break is the constructor's second argument; nothing is added or converted.
TEST(TextOutput, LineBreakIsTheOneGiven) {
    FakeSink fake;
    fake.charDevice = true;
    TextOutput out(fake.Sink(), "\n");
    out.WriteLine("x");
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{"x\n"}));
}

// NUL, 0x1A, CR and LF bytes inside the text pass through as plain data.
TEST(TextOutput, BytesGoOutUnconverted) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    const std::string bytes("\x00\x01\x80\x95\x5C\xFF\x1A\n\r\x7F", 10);
    out.WriteLine(bytes, std::string("\x82\xA0\0z", 4));
    out.Close();
    EXPECT_EQ(fake.Delivered(), bytes + std::string("\x82\xA0\0z", 4) + kCrLf);
}

// Each row gets a fresh output, so the extremes of int32, including the minimum, are checked on
// their own.
TEST(TextOutput, IntegersInDecimal) {
    const struct {
        std::int32_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {10, "10"},
        {1000000, "1000000"},
        {std::numeric_limits<std::int32_t>::max(), "2147483647"},
        {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeSink fake;
        TextOutput out(fake.Sink(), kCrLf);
        out.WriteLine("[", c.value, "]");
        out.Close();
        EXPECT_EQ(fake.Delivered(), std::string("[") + c.text + "]" + kCrLf);
    }
}

TEST(TextOutput, SummaryLineOfMixedParts) {
    FakeSink fake;
    TextOutput out(fake.Sink(), kCrLf);
    const std::int32_t copied = 1;
    const std::int32_t errors = 0;
    out.WriteLine(copied, " files copied; ", errors, " errors.");
    out.Close();
    EXPECT_EQ(fake.Delivered(), "1 files copied; 0 errors.\r\n");
}

// The texts themselves are the I/O error table's (test_failure_messages).
TEST(TextOutput, CheckRaisesTheCodeWithItsMessage) {
    // On a character device the line is handed over at once, so WriteLine itself raises the
    // failure. The message comes from InOutErrorMessage for both codes.
    for (const int code : {101, 112}) {  // one with a message of its own, one without
        SCOPED_TRACE(code);
        FakeSink fake;
        fake.charDevice = true;
        fake.writeResults = {code};
        TextOutput out(fake.Sink(), kCrLf);
        const CheckResult result = Outcome([&] { out.WriteLine("line"); });
        EXPECT_TRUE(result.raised);
        EXPECT_EQ(result.code, code);
        EXPECT_EQ(result.className, "EInOutError");
        EXPECT_EQ(result.message, platform::InOutErrorMessage(code));
    }
}

// A sink that describes its own failures (natively, the C library's text).
TEST(TextOutput, CheckRaisesTheSinksOwnMessageWhereItHasOne) {
    // When the sink has a describe function, its text replaces the table message. The 200 bytes
    // force a 128-byte hand-over, which fails with code 28; the failure surfaces at Check.
    FakeSink fake;
    fake.writeResults = {28};
    platform::ByteSink sink = fake.Sink();
    sink.describe = [](int code) { return "write error: code " + std::to_string(code); };
    TextOutput out(sink, kCrLf);
    out.Write(std::string(200, 'x'));
    const CheckResult result = Outcome([&] { out.Check(); });
    EXPECT_TRUE(result.raised);
    EXPECT_EQ(result.code, 28);
    EXPECT_EQ(result.message, "write error: code 28");
}

// A failed open yields 105 on each WriteLine, never hands anything over, and leaves Close quiet.
TEST(TextOutput, UnusableOutputRaises105OnEveryLine) {
    FakeSink fake;
    fake.openResult = platform::kIoNotOpen;
    TextOutput out(fake.Sink(), kCrLf);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CheckResult result = Outcome([&] { out.WriteLine("report ", i); });
        EXPECT_TRUE(result.raised);
        EXPECT_EQ(result.code, 105);
        EXPECT_EQ(result.message, "I/O error 105");
    }
    EXPECT_NO_THROW(out.Close());
    EXPECT_TRUE(fake.handOvers.empty());
}

// The raising check clears the recorded error, so the second line is tried again and succeeds.
// Only "second\r\n" is delivered.
TEST(TextOutput, FailedHandOverOnAConsoleIsNotRepeated) {
    FakeSink fake;
    fake.charDevice = true;
    fake.writeResults = {112};
    TextOutput out(fake.Sink(), kCrLf);
    const CheckResult failed = Outcome([&] { out.WriteLine("first"); });
    EXPECT_TRUE(failed.raised);
    EXPECT_EQ(failed.message, "I/O error 112");
    EXPECT_EQ(out.RecordedError(), 0);  // the check cleared the record

    const CheckResult next = Outcome([&] { out.WriteLine("second"); });
    EXPECT_FALSE(next.raised);
    out.Close();
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{"first\r\n", "second\r\n"}));
    EXPECT_EQ(fake.Delivered(), "second\r\n");
}

// Write records the failed first 128 bytes without raising; Check raises afterwards. Bytes are
// dropped until the line ends, so no second hand-over happens until "ok\r\n" at Close.
TEST(TextOutput, FailedHandOverOnAFileDropsTheRestOfTheLine) {
    FakeSink fake;
    fake.writeResults = {5};
    TextOutput out(fake.Sink(), kCrLf);
    // The first 128 bytes fail; the other 172 of the line and its line end
    // are dropped rather than handed over once the buffer fills again.
    const CheckResult failed = Outcome([&] {
        out.Write(std::string(300, 'a'));
        EXPECT_EQ(out.RecordedError(), 5);
        out.Write("more");
        out.Write(std::int32_t{42});
        out.WriteLn();
        out.Check();
    });
    EXPECT_TRUE(failed.raised);
    EXPECT_EQ(failed.code, 5);
    EXPECT_EQ(failed.message, "File access denied");
    EXPECT_EQ(fake.handOvers.size(), 1u);

    out.WriteLine("ok");
    out.Close();
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{std::string(128, 'a'), "ok\r\n"}));
}

TEST(TextOutput, LaterLinesAfterAFailureStartAFreshBuffer) {
    FakeSink fake;
    fake.writeResults = {0, 101};
    TextOutput out(fake.Sink(), kCrLf);
    // 64 lines of 6 bytes each: the buffer fills twice (the second hand-over
    // fails in the middle of line 43) and the rest goes out at Close.
    int raised = 0;
    for (int i = 0; i < 64; ++i) {
        const CheckResult result = Outcome([&] { out.WriteLine("line"); });
        if (result.raised) {
            ++raised;
            EXPECT_EQ(result.code, 101);
            EXPECT_EQ(result.message, "Disk full");
        }
    }
    out.Close();
    // The check clears the error once raised, so only one WriteLine raises.
    EXPECT_EQ(raised, 1);
    ASSERT_EQ(fake.handOvers.size(), 3u);
    EXPECT_EQ(fake.handOvers[0].bytes.size(), 128u);
    EXPECT_EQ(fake.handOvers[1].bytes.size(), 128u);
    EXPECT_EQ(fake.handOvers[1].result, 101);
    // The line that failed lost its two unsent bytes; the next lines follow.
    EXPECT_EQ(fake.Delivered().size(), 64u * 6u - 128u - 2u);
}

// The failure at Close's hand-over is swallowed, though the attempt is still made.
TEST(TextOutput, CloseIgnoresAFailure) {
    FakeSink fake;
    fake.writeResults = {101};
    TextOutput out(fake.Sink(), kCrLf);
    out.WriteLine("tail");
    EXPECT_NO_THROW(out.Close());
    EXPECT_EQ(fake.Attempts(), (std::vector<std::string>{"tail\r\n"}));
}

// WriteFailureLine writes the class name, ": " and the message exactly as given, then the line
// break. An empty message or one already ending in a break is not altered.
TEST(WriteFailureLine, ClassNameColonAndMessageUnchanged) {
    struct Case {
        const char* name;
        const platform::Exception* failure;
        std::string expected;
    };
    const platform::EOSError osError(5, "System Error.  Code: 5.\r\nAccess denied");
    const platform::EInOutError ioError(3, "Unable to create directory");
    const platform::Exception empty("");
    const platform::Exception trailing("ends with break\r\n");
    const platform::EOutOfMemory memory;
    const Case cases[] = {
        {"system error", &osError, "EOSError: System Error.  Code: 5.\r\nAccess denied\r\n"},
        {"directory", &ioError, "EInOutError: Unable to create directory\r\n"},
        {"empty message", &empty, "Exception: \r\n"},
        {"message ending in a break", &trailing, "Exception: ends with break\r\n\r\n"},
        {"out of memory", &memory, "EOutOfMemory: Out of memory\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSink fake;
        TextOutput out(fake.Sink(), kCrLf);
        platform::WriteFailureLine(out, *c.failure);
        out.Close();
        EXPECT_EQ(fake.Delivered(), c.expected);
    }
}

// WriteFailureLine checks the output itself, so the unopened sink raises 105 from the call.
TEST(WriteFailureLine, RunsTheOutputCheck) {
    FakeSink fake;
    fake.openResult = platform::kIoNotOpen;
    TextOutput out(fake.Sink(), kCrLf);
    const CheckResult result = Outcome([&] { platform::WriteFailureLine(out, platform::EOutOfMemory()); });
    EXPECT_TRUE(result.raised);
    EXPECT_EQ(result.code, 105);
}

}  // namespace
