// The failure classes and the texts built from them.
#include "platform/failures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::Exception;

// The table holds each failure by a reference to Exception, so ClassName and Message are read
// through the base class. The derived name comes back anyway. EOutOfMemory is built with no
// arguments and still carries the fixed text "Out of memory".
TEST(Failures, ClassNamesAndMessages) {
    const Exception plain("plain");
    const platform::EOSError os(5, "denied");
    const platform::EInOutError io(3, "Unable to create directory");
    const platform::EOutOfMemory memory;
    const struct {
        const Exception& failure;
        const char* className;
        const char* message;
    } cases[] = {
        {plain, "Exception", "plain"},
        {os, "EOSError", "denied"},
        {io, "EInOutError", "Unable to create directory"},
        {memory, "EOutOfMemory", "Out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        // Through the base class, as the handlers see them.
        EXPECT_STREQ(c.failure.ClassName(), c.className);
        EXPECT_EQ(c.failure.Message(), c.message);
    }
    // ErrorCode keeps the number given at construction unchanged, whatever message was passed with
    // it.
    EXPECT_EQ(os.ErrorCode, 5);
    EXPECT_EQ(io.ErrorCode, 3);
}

// A failure thrown by value and caught by a base reference still reports the thrown class's name
// and its message.
TEST(Failures, CaughtAsTheBaseClassKeepsItsName) {
    try {
        throw platform::EOSError(32, "in use");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "EOSError");
        EXPECT_EQ(e.Message(), "in use");
    }
}

// Only codes 2, 3, 4, 5, 100, 101 and 106 have fixed texts. Every other code falls back to "I/O
// error " followed by the decimal number. That includes 0, negative codes and gaps between the
// known ones, such as 102 and 105. The constructor that takes only a code must give the same text
// as InOutErrorMessage.
TEST(Failures, InOutErrorStandardMessages) {
    const struct {
        int code;
        const char* message;
    } cases[] = {
        {2, "File not found"},
        {3, "Invalid filename"},
        {4, "Too many open files"},
        {5, "File access denied"},
        {100, "Read beyond end of file"},
        {101, "Disk full"},
        {106, "Invalid numeric input"},
        {0, "I/O error 0"},
        {1, "I/O error 1"},
        {6, "I/O error 6"},
        {102, "I/O error 102"},
        {105, "I/O error 105"},
        {112, "I/O error 112"},
        {232, "I/O error 232"},
        {1392, "I/O error 1392"},
        {-7, "I/O error -7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(platform::InOutErrorMessage(c.code), c.message);
        const platform::EInOutError failure(c.code);
        EXPECT_EQ(failure.ErrorCode, c.code);
        EXPECT_EQ(failure.Message(), c.message);
    }
}

// OSErrorMessage writes "System Error.  Code: N.", then the line break passed as its third
// argument, then the system text. For example, 5, "Access denied" and "\r\n" give "System Error.
// Code: 5.\r\nAccess denied". An empty system text leaves the line break at the end. Code 0
// ignores the text and gives a fixed sentence instead.
TEST(Failures, OSErrorMessage) {
    const struct {
        int code;
        const char* systemText;
        const char* expected;
    } cases[] = {
        {5, "Access denied", "System Error.  Code: 5.\r\nAccess denied"},
        {2, "", "System Error.  Code: 2.\r\n"},
        {1, "Line one\r\nLine two", "System Error.  Code: 1.\r\nLine one\r\nLine two"},
        {-1, "x", "System Error.  Code: -1.\r\nx"},
        {-2147024891, "y", "System Error.  Code: -2147024891.\r\ny"},
        {std::numeric_limits<int>::min(), "", "System Error.  Code: -2147483648.\r\n"},
        {0, "ignored", "A call to an OS function failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The INT_MIN row shows the whole int range prints in full, as -2147483648.
        EXPECT_EQ(platform::OSErrorMessage(c.code, c.systemText, "\r\n"), c.expected);
    }
    // The line break comes from the caller and is not fixed, so "\n" works as well as "\r\n".
    EXPECT_EQ(platform::OSErrorMessage(5, "t", "\n"), "System Error.  Code: 5.\nt");
}

// TrimSystemText removes bytes from the end only, one at a time, while they are full stops or
// bytes from 0 through 32. Leading and inner ones stay. For example, "a. . \r\n." loses ".", "\n",
// "\r", " ", ".", " " and "." to become "a". "!" and every byte of 128 or above end the cut.
TEST(Failures, TrimSystemTextCutsOnlyTheEnd) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"Access denied.\r\n", "Access denied"},
        {"Access denied", "Access denied"},
        {"...", ""},
        {" \t\r\n", ""},
        {std::string("x\x01\0", 3), "x"},
        {"a. . \r\n.", "a"},
        {"Line one.\r\nLine two.\r\n", "Line one.\r\nLine two"},
        {"  leading stays", "  leading stays"},
        {".leading", ".leading"},
        {"%1 is not valid.", "%1 is not valid"},
        {"x!", "x!"},
        {"x\x1F", "x"},
        // Bytes of 128 and above belong to characters.
        {"text\xA0", "text\xA0"},
        {"text\x85\r\n", "text\x85"},
        {"\x81\x40.", "\x81\x40"},
        {"\xFF", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(platform::TrimSystemText(c.text), c.expected);
    }
}

// The report is "Exception <class> in module <module> at <offset>." and a line break, then the
// message, then a full stop and a line break. The offset is written as eight uppercase hex digits,
// so 0x1234AB becomes "001234AB". The full stop is added only when the message is not empty and
// does not already end in one. A message ending in "\r\n" still gets ".\r\n" after it.
TEST(Failures, LastChanceReport) {
    const struct {
        const char* name;
        const char* className;
        const char* module;
        std::uintptr_t offset;
        std::string message;
        std::string expected;
    } cases[] = {
        {"full stop added", "EInOutError", "zarncopy.exe", 0x1234AB, "I/O error 105",
         "Exception EInOutError in module zarncopy.exe at 001234AB.\r\nI/O error 105.\r\n"},
        {"full stop kept", "EOSError", "zarncopy.exe", 0x2F0, "Done.",
         "Exception EOSError in module zarncopy.exe at 000002F0.\r\nDone.\r\n"},
        {"empty message", "Exception", "zarncopy.exe", 0, "",
         "Exception Exception in module zarncopy.exe at 00000000.\r\n\r\n"},
        {"message with a line break", "EOSError", "z.exe", 0xABCDEF, "System Error.  Code: 5.\r\nDenied",
         "Exception EOSError in module z.exe at 00ABCDEF.\r\nSystem Error.  Code: 5.\r\nDenied.\r\n"},
        {"message ending in a line break", "Exception", "z.exe", 0x10, "x\r\n",
         "Exception Exception in module z.exe at 00000010.\r\nx\r\n.\r\n"},
        {"highest address", "EOutOfMemory", "z.exe", 0xFFFFFFFF, "Out of memory",
         "Exception EOutOfMemory in module z.exe at FFFFFFFF.\r\nOut of memory.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::LastChanceReport(c.className, c.module, c.offset, c.message, "\r\n"), c.expected);
    }
}

// The whole report is capped at 1024 bytes. The cut falls at the byte limit, with no regard for
// line breaks or the message.
TEST(Failures, LastChanceReportIsCutAt1024Bytes) {
    const std::string head = "Exception E in module m at 00000001.\r\n";
    // head + message + ".\r\n" is exactly 1024 bytes, then one and many more.
    const std::size_t fits = 1024 - head.size() - 3;
    const std::string exact = platform::LastChanceReport("E", "m", 1, std::string(fits, 'a'), "\r\n");
    EXPECT_EQ(exact, head + std::string(fits, 'a') + ".\r\n");

    const std::string oneOver = platform::LastChanceReport("E", "m", 1, std::string(fits + 1, 'a'), "\r\n");
    // With 984 bytes of message, only ".\r" of the ending fits, so the cut lands inside the line
    // break.
    EXPECT_EQ(oneOver, head + std::string(fits + 1, 'a') + ".\r");

    const std::string long_ = platform::LastChanceReport("E", "m", 1, std::string(5000, 'a'), "\r\n");
    // 5000 bytes of message leave the head and then message bytes up to the cap, with no ending at
    // all.
    EXPECT_EQ(long_, head + std::string(1024 - head.size(), 'a'));

    // A long class name pushes everything else out.
    const std::string longClass = platform::LastChanceReport(std::string(2000, 'C'), "m", 1, "x", "\r\n");
    // "Exception " takes 10 bytes and the class name fills the other 1014, so nothing after it is
    // written.
    EXPECT_EQ(longClass, "Exception " + std::string(1014, 'C'));
}

// Raised at one place only, with whatever code it is given.
[[gnu::noinline]] void RaiseAt(int code) { throw platform::EOSError(code, "from RaiseAt"); }

// Runs the raiser and returns the RaiseAddress carried by whatever Exception it throws. It returns
// nullptr only if the raiser returns without throwing.
template <class Raise>
const void* CaughtAddress(Raise raise) {
    try {
        raise();
    } catch (const Exception& e) {
        return e.RaiseAddress();
    }
    return nullptr;
}

// RaiseAddress names the throw site, not the failure's class. Two calls through RaiseAt share one
// address even with different codes. Each separate throw expression gets its own address, and none
// of them equals RaiseAt's.
TEST(Failures, RaiseAddressTellsTheThrowSite) {
    // The same site gives the same address each time.
    const void* first = CaughtAddress([] { RaiseAt(1); });
    const void* again = CaughtAddress([] { RaiseAt(2); });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);

    // Different sites, same class: the address is the raiser's, not one
    // inside the failure classes.
    const void* osA = CaughtAddress([] { throw platform::EOSError(5, "a"); });
    const void* osB = CaughtAddress([] { throw platform::EOSError(6, "b"); });
    const void* ioA = CaughtAddress([] { throw platform::EInOutError(101); });
    const void* ioB = CaughtAddress([] { throw platform::EInOutError(105); });
    const void* ioTextA = CaughtAddress([] { throw platform::EInOutError(3, "a"); });
    const void* ioTextB = CaughtAddress([] { throw platform::EInOutError(4, "b"); });
    const void* plainA = CaughtAddress([] { throw Exception("a"); });
    const void* plainB = CaughtAddress([] { throw Exception("b"); });
    const void* memoryA = CaughtAddress([] { throw platform::EOutOfMemory(); });
    // This pair's second failure is thrown in the test body itself rather than in a lambda, so its
    // site differs from memoryA's.
    const void* memoryB = nullptr;
    try {
        throw platform::EOutOfMemory();
    } catch (const Exception& e) {
        memoryB = e.RaiseAddress();
    }

    const struct {
        const char* name;
        const void* a;
        const void* b;
    } pairs[] = {
        {"EOSError", osA, osB},
        {"EInOutError by code", ioA, ioB},
        {"EInOutError with message", ioTextA, ioTextB},
        {"Exception", plainA, plainB},
        {"EOutOfMemory", memoryA, memoryB},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_NE(p.a, nullptr);
        EXPECT_NE(p.b, nullptr);
        EXPECT_NE(p.a, p.b);
        EXPECT_NE(p.a, first);
    }
}

// What reaches the last-chance report when a failure escapes everything.
struct LastChanceCall {
    std::string className;
    std::string message;
    // Only whether RunGuarded passed a non-null raise address is kept. The test expects one
    // exactly when a failure escaped the body.
    bool addressKnown = false;
};
// The handler is a plain function, so its record goes to this global, which each row resets first.
LastChanceCall g_lastChance;

// Given to RunGuarded as the handler for escaping failures. Its 1 becomes RunGuarded's result in
// every failing row.
int RecordLastChance(const char* className, const std::string& message, const void* raiseAddress) {
    g_lastChance = {className, message, raiseAddress != nullptr};
    return 1;
}

// A body that ends normally passes its own result through, and the handler is not called. A thrown
// member of the failure family is reported by its class and message. std::bad_alloc is reported as
// EOutOfMemory with "Out of memory". Another standard exception is reported by its std:: name and
// its what() text.
TEST(RunGuarded, EscapingFailuresReachTheLastChance) {
    struct Case {
        const char* name;
        std::function<int()> body;
        int exitCode;
        std::string className;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"normal end", [] { return 0; }, 0, "", ""},
        {"exit code passes through", [] { return 1; }, 1, "", ""},
        {"family member", []() -> int { throw platform::EInOutError(105); }, 1, "EInOutError", "I/O error 105"},
        {"memory exhausted", []() -> int { throw std::bad_alloc(); }, 1, "EOutOfMemory", "Out of memory"},
        {"standard library", []() -> int { throw std::length_error("too long"); }, 1, "std::length_error",
         "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset, a row that must not call the handler could pass on the previous
        // row's record.
        g_lastChance = {};
        EXPECT_EQ(platform::RunGuarded(c.body, RecordLastChance), c.exitCode);
        EXPECT_EQ(g_lastChance.className, c.className);
        EXPECT_EQ(g_lastChance.message, c.message);
        EXPECT_EQ(g_lastChance.addressKnown, !c.className.empty());
    }
}

}  // namespace
