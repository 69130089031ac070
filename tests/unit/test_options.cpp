// The native command line: options anywhere, bundles, long forms, "--", the
// two operands, every refusal; and the ZARNCOPY_JOBS values.
#include "platform/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Options;
using platform::ParseJobCount;
using platform::ParseOptions;
using platform::Request;
using Args = std::vector<std::string>;

// Expected values of the five boolean options a case checks, filled in declaration order by brace
// initialization: {true, false, false, false, true} means recurse and update. verbose and update
// default to false, so a three-value list leaves both unset.
struct Flags {
    bool recurse;
    bool keepGoing;
    bool quiet;
    bool verbose = false;
    bool update = false;
};

// Shorthands for the common flag sets; each leaves verbose and update at their false defaults.
constexpr Flags kNone{false, false, false};
constexpr Flags kRecurse{true, false, false};
constexpr Flags kBoth{true, true, false};

// Every case here must parse as a copy with no problem, whatever the order of options and
// operands. The expected flags show that the letters s, c and u are taken in either case and that
// repeating a letter changes nothing. Only the first "--" ends the options; a later one is an
// operand. A lone "-", a name behind "./" and a name starting with "/" are all operands.
TEST(ParseOptions, CopiesTakeTwoOperandsAndTheirOptionsAnywhere) {
    // One row: the arguments given, the two operands expected back, and the flags they must set.
    struct Case {
        const char* name;
        Args arguments;
        Args operands;
        Flags flags;
    };
    // The operands are compared byte for byte: "operands in any bytes" passes a space, a newline
    // and a 0xff byte through unchanged.
    const std::vector<Case> cases = {
        {"operands only", {"src", "dst"}, {"src", "dst"}, kNone},
        {"options first", {"-S", "-C", "src", "dst/"}, {"src", "dst/"}, kBoth},
        {"options between", {"src", "-s", "dst"}, {"src", "dst"}, kRecurse},
        {"options after", {"src", "dst", "-c", "-S"}, {"src", "dst"}, kBoth},
        {"bundled", {"-SC", "src", "dst"}, {"src", "dst"}, kBoth},
        {"bundled in other letters", {"src", "dst", "-cs"}, {"src", "dst"}, kBoth},
        {"repeated", {"-S", "-s", "src", "-SS", "dst"}, {"src", "dst"}, kRecurse},
        {"long forms", {"--recursive", "src", "dst", "--continue"}, {"src", "dst"}, kBoth},
        {"quiet, short and long", {"-q", "src", "dst", "--quiet"}, {"src", "dst"}, {false, false, true}},
        {"quiet in a bundle", {"-qS", "src", "dst"}, {"src", "dst"}, {true, false, true}},
        {"verbose, short and long", {"-v", "src", "dst", "--verbose"}, {"src", "dst"}, {false, false, false, true}},
        {"verbose and quiet in a bundle", {"-vqSC", "src", "dst"}, {"src", "dst"}, {true, true, true, true}},
        {"update, short and long", {"-u", "src", "dst", "--update"}, {"src", "dst"}, {false, false, false, false, true}},
        {"update in a bundle, either letter case", {"-SU", "src", "-u", "dst"}, {"src", "dst"}, {true, false, false, false, true}},
        {"-- ends the options", {"-S", "--", "-C", "--help"}, {"-C", "--help"}, kRecurse},
        {"-- after the operands", {"src", "dst", "--"}, {"src", "dst"}, kNone},
        {"a second -- is an operand", {"--", "--", "dst"}, {"--", "dst"}, kNone},
        {"a lone hyphen is a name", {"-", "dst"}, {"-", "dst"}, kNone},
        {"a name written ./-name", {"./-S", "./-C"}, {"./-S", "./-C"}, kNone},
        {"slashes are names", {"/S", "/C"}, {"/S", "/C"}, kNone},
        {"operands in any bytes", {"a b\n", "\xff/x"}, {"a b\n", "\xff/x"}, kNone},
    };
    // SCOPED_TRACE adds the case name to each failure message, so a failure inside the loop points
    // at its row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Options options = ParseOptions(c.arguments);
        // The streamed problem text explains a refusal when the request comes back as something
        // other than Copy.
        EXPECT_EQ(options.request, Request::Copy) << options.problem;
        EXPECT_EQ(options.problem, "");
        EXPECT_EQ(options.operands, c.operands);
        EXPECT_EQ(options.recurse, c.flags.recurse);
        EXPECT_EQ(options.keepGoing, c.flags.keepGoing);
        EXPECT_EQ(options.quiet, c.flags.quiet);
        EXPECT_EQ(options.verbose, c.flags.verbose);
        EXPECT_EQ(options.update, c.flags.update);
    }
}

// The letter a sets only archive. Recursion in the first bundle comes from the S beside it, and
// neither form of archive sets sync. --sync takes no value, so "--sync=yes" is refused.
TEST(ParseOptions, ArchiveAndSync) {
    const Options bundled = ParseOptions({"-Sa", "src", "dst"});
    EXPECT_TRUE(bundled.archive && bundled.recurse && !bundled.sync);
    const Options longForms = ParseOptions({"src", "--archive", "dst", "--sync"});
    EXPECT_TRUE(longForms.archive && longForms.sync);
    EXPECT_EQ(longForms.operands, (Args{"src", "dst"}));
    const Options plain = ParseOptions({"src", "dst"});
    EXPECT_FALSE(plain.archive || plain.sync);
    EXPECT_EQ(ParseOptions({"--sync=yes", "src", "dst"}).request, Request::Refused);
}

// Dry run is set by -n, by --dry-run, or by n inside a bundle such as -Snu. The -Su check shows
// that u alone does not set it.
TEST(ParseOptions, DryRun) {
    for (const Args& arguments :
         {Args{"-n", "src", "dst"}, Args{"src", "--dry-run", "dst"}, Args{"-Snu", "src", "dst"}}) {
        const Options options = ParseOptions(arguments);
        EXPECT_EQ(options.request, Request::Copy) << options.problem;
        EXPECT_TRUE(options.dryRun);
        EXPECT_EQ(options.operands, (Args{"src", "dst"}));
    }
    EXPECT_FALSE(ParseOptions({"-Su", "src", "dst"}).dryRun);
    // A mirror's dry run lists its removals.
    const Options withMirror = ParseOptions({"-n", "--delete", "src", "dst"});
    // A dry run combined with --delete is still a copy request, with both flags kept.
    EXPECT_EQ(withMirror.request, Request::Copy);
    EXPECT_TRUE(withMirror.dryRun && withMirror.mirror);
}

// Without --max-delete the cap is -1, meaning no cap. The accepted and refused values pin the
// range to 0 through 1000000000000. One more than that, an overflowing value, a sign, a leading
// space, trailing letters, a bare option and an empty value are all refused.
TEST(ParseOptions, MirrorAndItsCap) {
    const Options plain = ParseOptions({"src", "dst"});
    EXPECT_FALSE(plain.mirror);
    EXPECT_EQ(plain.maxRemovals, -1);
    const Options mirror = ParseOptions({"--delete", "src", "dst", "--max-delete=0"});
    EXPECT_TRUE(mirror.mirror);
    EXPECT_EQ(mirror.maxRemovals, 0);
    EXPECT_EQ(ParseOptions({"--max-delete=1000000000000", "src", "dst"}).maxRemovals, 1000000000000LL);
    for (const char* bad : {"--max-delete", "--max-delete=", "--max-delete=-1", "--max-delete=5x", "--max-delete= 5",
                            "--max-delete=1000000000001", "--max-delete=99999999999999999999", "--delete=yes"}) {
        const Options refused = ParseOptions({bad, "src", "dst"});
        EXPECT_EQ(refused.request, Request::Refused) << bad;
        // Index 2 of each bad argument is 'm' for the --max-delete forms and 'd' for
        // "--delete=yes", which picks the option name the problem text must contain.
        EXPECT_NE(refused.problem.find(bad[2] == 'm' ? "--max-delete" : "--delete"), std::string::npos) << bad;
    }
}

// Arguments are taken left to right and the first answer wins. --help or -h answers Usage even
// when operands are missing, but only if it comes before an unknown option. After "--" it is a
// plain operand. Operand problems (missing, extra or empty) are found only once no request or
// unknown option has answered. An unknown option with a value is named without its value.
TEST(ParseOptions, RequestsAndRefusalsInTheOrderTheyStand) {
    struct Case {
        const char* name;
        Args arguments;
        Request request;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"--help alone", {"--help"}, Request::Usage, ""},
        {"-h alone", {"-h"}, Request::Usage, ""},
        {"--version alone", {"--version"}, Request::Version, ""},
        {"-V alone", {"-V"}, Request::Version, ""},
        {"help among operands", {"src", "--help", "dst"}, Request::Usage, ""},
        {"help in a bundle", {"-Sh"}, Request::Usage, ""},
        {"the first request answers", {"-V", "--help"}, Request::Version, ""},
        {"help before an unknown option", {"--help", "-x"}, Request::Usage, ""},
        {"help despite a missing operand", {"src", "-h"}, Request::Usage, ""},
        {"help after -- is a name", {"--", "--help"}, Request::Refused, "missing DEST after '--help'"},
        {"an unknown option before help", {"-x", "--help"}, Request::Refused, "unknown option '-x'"},
        {"an unknown letter in a bundle", {"-SxC", "src", "dst"}, Request::Refused, "unknown option '-x'"},
        {"lower-case v is no version", {"-v"}, Request::Refused, "missing SOURCE and DEST"},
        {"--verbose takes no value",
         {"--verbose=2", "src", "dst"},
         Request::Refused,
         "option '--verbose' takes no value"},
        {"-r is not -s", {"-r", "src", "dst"}, Request::Refused, "unknown option '-r'"},
        {"-N is not -n", {"-N", "src", "dst"}, Request::Refused, "unknown option '-N'"},
        {"--S is no short option", {"--S", "src", "dst"}, Request::Refused, "unknown option '--S'"},
        {"long forms are exact", {"--rec", "src", "dst"}, Request::Refused, "unknown option '--rec'"},
        {"long forms take no value",
         {"--recursive=yes", "src", "dst"},
         Request::Refused,
         "option '--recursive' takes no value"},
        {"--help takes no value either", {"--help=x"}, Request::Refused, "option '--help' takes no value"},
        {"unknown, with a value", {"--colour=1", "src", "dst"}, Request::Refused, "unknown option '--colour'"},
        {"--dry-run takes no value",
         {"--dry-run=1", "src", "dst"},
         Request::Refused,
         "option '--dry-run' takes no value"},
        {"a value makes no long form exact", {"--rec=yes", "src", "dst"}, Request::Refused, "unknown option '--rec'"},
        {"unknown with a value, then help", {"--colour=always", "-h"}, Request::Refused, "unknown option '--colour'"},
        {"a control byte is shown as ?", {"-\n"}, Request::Refused, "unknown option '-?'"},
        {"no argument at all", {}, Request::Refused, "missing SOURCE and DEST"},
        {"only options", {"-S", "-C"}, Request::Refused, "missing SOURCE and DEST"},
        {"only a source", {"src", "-S"}, Request::Refused, "missing DEST after 'src'"},
        {"a third operand", {"src", "dst", "more"}, Request::Refused, "extra operand 'more'"},
        {"a slash switch is a third operand", {"src", "dst", "/S"}, Request::Refused, "extra operand '/S'"},
        {"an empty source", {"", "dst"}, Request::Refused, "empty SOURCE"},
        {"an empty destination", {"src", ""}, Request::Refused, "empty DEST"},
        {"two empty operands", {"", ""}, Request::Refused, "empty SOURCE"},
    };
    // Each row checks the request and the exact problem text; a Usage or Version answer carries an
    // empty problem.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Options options = ParseOptions(c.arguments);
        EXPECT_EQ(options.request, c.request);
        EXPECT_EQ(options.problem, c.problem);
        // Nothing but a copy has operands to copy from.
        EXPECT_TRUE(options.operands.empty());
    }
}

// Each --exclude and --exclude-from value follows the first '='. A value is kept whole even when
// it holds another '=' or looks like an option ("--"). Repeats are kept in the order given, and
// the two options fill separate lists.
TEST(ParseOptions, LeaveOutPatternsAndTheirFiles) {
    const Options options = ParseOptions({"--exclude=*.o", "src", "--exclude-from=list", "--exclude=a=b", "dst",
                                          "--exclude=--", "--exclude-from=more", "--exclude=*.o"});
    EXPECT_EQ(options.request, Request::Copy) << options.problem;
    EXPECT_EQ(options.operands, (Args{"src", "dst"}));
    // Each as given, repeats and all: a value may hold "=" or look like an option.
    EXPECT_EQ(options.excludes, (Args{"*.o", "a=b", "--", "*.o"}));
    EXPECT_EQ(options.excludeFiles, (Args{"list", "more"}));
    EXPECT_TRUE(ParseOptions({"src", "dst"}).excludes.empty());
    // After "--" it is an operand like any other.
    EXPECT_EQ(ParseOptions({"src", "--", "--exclude=x"}).operands, (Args{"src", "--exclude=x"}));

    struct Case {
        Args arguments;
        std::string problem;
    };
    // A value given as the next argument is refused with a hint to use '='. An empty value is
    // refused, and the native parser does not know -X.
    const std::vector<Case> refusals = {
        {{"--exclude=", "src", "dst"}, "option '--exclude' needs a non-empty PATTERN"},
        {{"--exclude-from=", "src", "dst"}, "option '--exclude-from' needs a non-empty FILE"},
        {{"--exclude", "*.o", "src", "dst"}, "option '--exclude' takes its value after '=', as --exclude=PATTERN"},
        {{"src", "dst", "--exclude-from"}, "option '--exclude-from' takes its value after '=', as --exclude-from=FILE"},
        {{"-X:*.o", "src", "dst"}, "unknown option '-X'"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.problem);
        const Options refused = ParseOptions(c.arguments);
        EXPECT_EQ(refused.request, Request::Refused);
        EXPECT_EQ(refused.problem, c.problem);
    }
}

// Only plain decimal digits from 1 to 64 are accepted, and leading zeros are allowed ("007" gives
// 7). A sign, a space, a decimal point, a hex prefix, letters, an empty text and an overflowing
// number are all refused with one message.
TEST(ParseJobCount, WholeNumbersFromOneToTheLimit) {
    struct Case {
        std::string text;
        // Zero can mark a refusal because "0" itself is refused.
        unsigned jobs;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"1", 1},    {"8", 8},     {"64", 64},   {"007", 7},  {"0", 0},    {"65", 0},   {"640", 0},
        {"", 0},     {"abc", 0},   {"-1", 0},    {"+2", 0},   {" 2", 0},   {"2 ", 0},   {"2x", 0},
        {"1.5", 0},  {"0x10", 0},  {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ZARNCOPY_JOBS='" + c.text + "'");
        // Starting from 99 shows whether a refused value leaves the output untouched: a refusal
        // must not write jobs.
        unsigned jobs = 99;
        std::string problem;
        // The return value is true exactly when the text is accepted.
        EXPECT_EQ(ParseJobCount(c.text, jobs, problem), c.jobs != 0);
        if (c.jobs != 0) {
            EXPECT_EQ(jobs, c.jobs);
            EXPECT_EQ(problem, "");
        } else {
            // The problem quotes the text exactly as given, spaces included.
            EXPECT_EQ(jobs, 99u) << "a refused value sets nothing";
            EXPECT_EQ(problem, "ZARNCOPY_JOBS must be a whole number from 1 to 64, not '" + c.text + "'");
        }
    }
}

}  // namespace
