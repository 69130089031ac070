// The request test on the argument list, and the usage text in each
// system's spelling.
#include "usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::CommandLineStyle;
using platform::Request;
using platform::RequestOf;
using Args = std::vector<std::string>;

// The two systems' styles, as their backends declare them.
constexpr CommandLineStyle kWindows{"zarncopy.exe", "/-", "/?", ""};
constexpr CommandLineStyle kPosix{"zarncopy", "-", "--help", "--version", true};

// A request is recognised only when the whole argument list is one argument spelled exactly as the
// style asks. An extra operand on either side, a second request, changed letter case, an empty
// argument or the other system's spelling all fall back to Copy. The Windows rows accept both /?
// and -?.
TEST(RequestOf, OnlyALoneSpellingOfTheRequestAsks) {
    struct Case {
        const CommandLineStyle* style;
        Args arguments;
        Request expected;
    };
    // Each row pairs a style with an argument list and the request RequestOf must return for it.
    const std::vector<Case> cases = {
        {&kWindows, {"/?"}, Request::Usage},
        {&kWindows, {}, Request::Copy},
        {&kWindows, {""}, Request::Copy},
        {&kWindows, {"/?", "D:\\out\\"}, Request::Copy},
        {&kWindows, {"C:\\src", "/?"}, Request::Copy},
        {&kWindows, {"/?", "/?"}, Request::Copy},
        {&kWindows, {"-?"}, Request::Usage},
        {&kWindows, {"-?", "D:\\out\\"}, Request::Copy},
        {&kWindows, {"C:\\src", "-?"}, Request::Copy},
        {&kWindows, {"?"}, Request::Copy},
        {&kWindows, {"\\?"}, Request::Copy},
        {&kWindows, {"--?"}, Request::Copy},
        {&kWindows, {"-??"}, Request::Copy},
        {&kWindows, {"/??"}, Request::Copy},
        {&kWindows, {"--help"}, Request::Copy},
        {&kWindows, {"--version"}, Request::Copy},
        {&kPosix, {"--help"}, Request::Usage},
        {&kPosix, {"--version"}, Request::Version},
        {&kPosix, {"--HELP"}, Request::Copy},
        {&kPosix, {"--help", "out/"}, Request::Copy},
        {&kPosix, {"src", "--version"}, Request::Copy},
        {&kPosix, {"--help", "--version"}, Request::Copy},
        {&kPosix, {"/?"}, Request::Copy},
        {&kPosix, {"-h"}, Request::Copy},
        {&kPosix, {"-?"}, Request::Copy},
        {&kPosix, {"-help"}, Request::Copy},
        {&kPosix, {""}, Request::Copy},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the printed argument list and the style, so the failing
        // row can be found in the table.
        SCOPED_TRACE(testing::PrintToString(c.arguments) + (c.style == &kWindows ? " windows" : " posix"));
        // The style is passed by reference from the row's pointer, so both systems run through the
        // same loop.
        EXPECT_EQ(RequestOf(c.arguments, *c.style), c.expected);
    }
}

// Every line gets a "\n", the last one too, so a search can span a line break, as the two-line
// synopsis checks below do.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The words of the text, one blank between each, wherever the lines break.
std::string Flat(const std::vector<std::string>& lines) {
    // Lines are joined into one run of words so that a sentence can be found however the usage
    // text wraps it.
    std::string text;
    for (const std::string& line : lines) {
        // A blank is added after each line, so a line break reads as a word gap.
        for (const char c : line + " ") {
            // A blank is kept only after a non-blank, so leading indentation is dropped and runs
            // of padding collapse. For example, {"  /M  foo", "      bar"} becomes "/M foo bar "
            // with one trailing blank.
            if (c != ' ' || (!text.empty() && text.back() != ' ')) text += c;
        }
    }
    return text;
}

// Every line of both styles must fit usage::kWidth, contain no CR, LF or tab, and end without a
// blank; empty lines are allowed.
TEST(UsageLines, FitAConsoleAndHoldNoLineEnds) {
    for (const CommandLineStyle* style : {&kWindows, &kPosix}) {
        // '/' is passed as the separator for both styles here, since only layout is checked.
        for (const std::string& line : usage::UsageLines(*style, '/', "1.2.3")) {
            SCOPED_TRACE(line);
            EXPECT_LE(line.size(), usage::kWidth);
            EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos);
            EXPECT_TRUE(line.empty() || line.back() != ' ');
        }
    }
}

// The Windows first line names the program without the ".exe" of the style's first field.
TEST(UsageLines, SpeakTheSystemsSpelling) {
    const std::vector<std::string> windows = usage::UsageLines(kWindows, '\\', "1.2.3");
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.front(), "zarncopy 1.2.3");
    const std::string windowsText = Joined(windows);
    EXPECT_NE(windowsText.find(
                  "Usage: zarncopy SOURCE [DEST] [/S] [/C] [/U] [/L] [/M] [/X:PATTERN]...\n       zarncopy /?\n"),
              std::string::npos);
    // Flat is used because this sentence may be split across lines.
    EXPECT_NE(Flat(windows).find("When it holds no \\ at all, the directory of zarncopy.exe is"), std::string::npos);
    EXPECT_NE(windowsText.find("Switches start with / or -"), std::string::npos);
    EXPECT_NE(windowsText.find("\n  /M  "), std::string::npos);
    EXPECT_NE(windowsText.find("\n  /MAXDEL:N  "), std::string::npos);
    // No "--" appears anywhere in the Windows text.
    EXPECT_EQ(windowsText.find("--"), std::string::npos) << "no native request spelled on Windows";

    const std::vector<std::string> posix = usage::UsageLines(kPosix, '/', "1.2.3");
    const std::string posixText = Joined(posix);
    const std::string flat = Flat(posix);
    EXPECT_NE(posixText.find("Usage: zarncopy [OPTION]... SOURCE DEST\n       zarncopy --help | --version\n"),
              std::string::npos);
    // Every option in every spelling, and nothing of the program's own directory.
    for (const char* option : {"-S, -s, --recursive", "-C, -c, --continue", "-U, -u, --update", "-n, --dry-run",
                               "-q, --quiet", "-v, --verbose", "-h, --help", "-V, --version", "\n  --  "}) {
        // The option string is streamed into the message, so a missing option is named in the
        // failure.
        EXPECT_NE(posixText.find(option), std::string::npos) << option;
    }
    EXPECT_NE(flat.find("written with or without a final /"), std::string::npos);
    // The POSIX text must not mention the program's own directory, which the Windows text does.
    EXPECT_EQ(flat.find("directory of zarncopy"), std::string::npos);
    EXPECT_NE(flat.find("ZARNCOPY_JOBS how many files are copied side by side, from 1 to 64;"), std::string::npos);
    EXPECT_NE(flat.find("2 the command line was refused; nothing was copied"), std::string::npos);
    EXPECT_NE(flat.find("128+n signal n (SIGHUP 1, SIGINT 2, SIGTERM 15) ended the run"), std::string::npos);
    EXPECT_NE(flat.find("zarncopy: cannot copy 'SRC' to 'DST': REASON."), std::string::npos);
    // Neither Windows switches nor its request spelling may leak into the POSIX text.
    EXPECT_EQ(posixText.find("/S"), std::string::npos);
    EXPECT_EQ(posixText.find("/?"), std::string::npos);
    // "refused" and "128" belong to the POSIX exit-code list only.
    EXPECT_EQ(windowsText.find("refused"), std::string::npos) << "Windows keeps its two exit codes";
    EXPECT_EQ(windowsText.find("128"), std::string::npos);
    // Flat(windows) is rebuilt for each check; the words it yields are the same each time.
    EXPECT_NE(Flat(windows).find("except those whose name begins with ."), std::string::npos);
    // Leave-out patterns in each system's spelling, with its delimiter.
    EXPECT_NE(Flat(windows).find("/X:PATTERN leave out the files and directories PATTERN matches"), std::string::npos);
    EXPECT_NE(Flat(windows).find("without \\ it matches a name at any depth"), std::string::npos);
    EXPECT_NE(Flat(windows).find("letter case ignored"), std::string::npos);
    EXPECT_NE(flat.find("--exclude=PATTERN leave out the files and directories PATTERN matches"), std::string::npos);
    EXPECT_NE(flat.find("without / it matches a name at any depth"), std::string::npos);
    EXPECT_NE(flat.find("--exclude-from=FILE leave out each pattern of FILE, one a line;"), std::string::npos);
}

// Each wrapped text keeps its column: a continuation line starts where the
// text of its entry's first line does.
TEST(UsageLines, WrappedEntriesKeepTheirColumn) {
    // Each style is given its own separator, backslash for Windows and slash for POSIX.
    for (const CommandLineStyle* style : {&kWindows, &kPosix}) {
        const std::vector<std::string> lines = usage::UsageLines(*style, style == &kWindows ? '\\' : '/', "1.2.3");
        std::size_t column = 0;
        std::size_t continuations = 0;
        for (const std::string& line : lines) {
            // A line not starting with two blanks, such as a heading, the synopsis or an empty
            // line, ends the current entry and clears the column.
            if (line.rfind("  ", 0) != 0 || line.size() < 3) {
                column = 0;
            } else if (line[2] != ' ') {
                const std::size_t gap = line.find("  ", 2);
                // With no gap the column stays 0, so the lines after it are not checked.
                column = gap == std::string::npos ? 0 : line.find_first_not_of(' ', gap);
            } else if (column != 0) {  // not the synopsis's second line
                ++continuations;
                EXPECT_EQ(line.find_first_not_of(' '), column) << line;
            }
        }
        // At least one continuation is required, so the loop cannot pass without checking any
        // line.
        EXPECT_GT(continuations, 0u) << Joined(lines);
    }
}

TEST(RefusalLine, NamesTheProblemAndTheHelp) {
    // The refusal line is the program name, a colon, the message, and then a hint spelled with the
    // style's help request.
    EXPECT_EQ(usage::RefusalLine("extra operand 'x'", kPosix), "zarncopy: extra operand 'x' (try 'zarncopy --help')");
}

// What each request writes, held to the project's declared version and to
// texts written out here, each line ended as the output asks.
TEST(WriteRequested, CopyWritesNothingAndTheOthersEndEachLine) {
    std::string written;
    // The sink's first lambda sets isCharDevice to false, and the second appends each chunk to
    // written; both return 0. The "\r\n" line end lets the checks tell the output's line ends
    // apart from the "\n" inside the usage lines.
    platform::TextOutput output(platform::ByteSink{
                                    [](bool& isCharDevice) {
                                        isCharDevice = false;
                                        return 0;
                                    },
                                    [&](const char* data, std::size_t size) {
                                        written.append(data, size);
                                        return 0;
                                    },
                                },
                                "\r\n");
    // Copy returns false and leaves written empty; written is checked only after Close.
    EXPECT_FALSE(usage::WriteRequested(output, Request::Copy, kWindows, '\\'));
    output.Close();
    EXPECT_EQ(written, "");

    EXPECT_TRUE(usage::WriteRequested(output, Request::Version, kPosix, '/'));
    output.Close();
    EXPECT_EQ(written, "zarncopy " ZARN_PROJECT_VERSION "\r\n");

    // The Version line is cleared so that the Usage checks below see only the Usage output.
    written.clear();
    EXPECT_TRUE(usage::WriteRequested(output, Request::Usage, kWindows, '\\'));
    output.Close();
    EXPECT_EQ(written.rfind("zarncopy " ZARN_PROJECT_VERSION "\r\n", 0), 0u) << written;
    // The synopsis is preceded and followed by an empty line, which shows as a doubled "\r\n".
    EXPECT_NE(written.find("\r\n\r\nUsage: zarncopy SOURCE [DEST] [/S] [/C] [/U] [/L] [/M] [/X:PATTERN]...\r\n"
                           "       zarncopy /?\r\n\r\n"),
              std::string::npos)
        << written;
    // Every line ended by the output's line end, the last one too, and no
    // stray half of it.
    std::size_t ends = 0;
    // CRLF pairs are counted by stepping past each match by 2.
    for (std::size_t at = 0; (at = written.find("\r\n", at)) != std::string::npos; at += 2) ++ends;
    // The counts of "\n" and "\r" must each equal the number of pairs.
    EXPECT_EQ(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')), ends);
    EXPECT_EQ(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\r')), ends);
    // The last pair must sit at the very end of the output.
    EXPECT_EQ(written.size() - written.rfind("\r\n"), 2u) << "the last line ended too";
    EXPECT_GT(ends, 10u);
    // The delimiter given, wherever the line breaks.
    std::string flat;
    // Each "\r\n" and the indentation after it become one blank. The index is set just before the
    // next non-blank so that ++at lands on it. When the output ends in "\r\n", find_first_not_of
    // returns npos, and npos-1 then ++at gives npos, which ends the loop.
    for (std::size_t at = 0; at < written.size(); ++at) {
        if (written.compare(at, 2, "\r\n") == 0) {
            flat += ' ';
            at = written.find_first_not_of(' ', at + 2) - 1;
        } else {
            flat += written[at];
        }
    }
    // Given '\\', the Usage text names backslash as the delimiter.
    EXPECT_NE(flat.find("When it holds no \\ at all"), std::string::npos) << flat;
}

}  // namespace
