/*
 * Builds the program's help text, version line and refusal line as lists of lines, and writes the
 * help or version text when the parsed request asks for it. UsageLines picks one of two layouts by
 * style.posixOptions: the option layout, with short and long options, an environment variable and
 * signal exit codes, or the switch layout, whose switch names are made from the first of
 * style.switchPrefixes. Both layouts share Wrap, which breaks prose at blanks to fit kWidth, and
 * AddList, which puts terms in a column and wraps each term's text beside it. WriteRequested is
 * the entry point; its result tells the caller whether the request was fully answered by printing.
 */
#include "usage.h"

#include <algorithm>

#include "platform/options.h"

namespace usage {

namespace {

using platform::CommandLineStyle;

// Appends text cut at blanks into lines of at most kWidth characters; every
// line after the first starts with indent blanks, and so does the first
// unless it follows a term on the same line.
void Wrap(std::vector<std::string>& lines, std::string line, std::size_t indent, std::string_view text) {
    // i walks the text one word at a time: end is the next blank or the text's end, and i = end +
    // 1 steps past that blank, so the loop ends once i passes the last word.
    std::size_t i = 0;
    // A line passed in with only a padded term counts as having no words, so the first word always
    // joins it, however long the term is.
    bool lineHasWords = false;
    while (i < text.size()) {
        const std::size_t end = std::min(text.find(' ', i), text.size());
        const std::string_view word = text.substr(i, end - i);
        // A break is made only when the line already has a word, so a word longer than kWidth
        // still stands alone on an overlong line instead of looping. For example, were kWidth 10,
        // "ab cd" plus "efgh" needs 5 + 1 + 4 = 10 and stays, while "ab cde" plus "efgh" needs 11
        // and starts a new line.
        if (lineHasWords && line.size() + 1 + word.size() > kWidth) {
            lines.push_back(line);
            // Continuation lines start with indent blanks, so wrapped text stays in the term's
            // column.
            line.assign(indent, ' ');
            lineHasWords = false;
        }
        if (lineHasWords) line += ' ';
        line += word;
        lineHasWords = true;
        i = end + 1;
    }
    // The last line is always pushed, so empty text still adds the line that was passed in;
    // Wrap(lines, "", 0, "") would add one empty line.
    lines.push_back(line);
}

struct Entry {
    std::string term;
    std::string text;
};

// A two-column list: each term, then its text wrapped beside it.
void AddList(std::vector<std::string>& lines, const std::vector<Entry>& entries) {
    // column is the longest term, which sets where every entry's text starts in this list.
    std::size_t column = 0;
    for (const Entry& entry : entries) column = std::max(column, entry.term.size());
    // Two leading blanks, the widest term, then two blanks of gap: with "-C, -c, --continue" (18
    // characters) as the widest term, indent is 22.
    const std::size_t indent = 2 + column + 2;
    for (const Entry& entry : entries) {
        std::string line = "  " + entry.term;
        // Pads the term to indent; no term is longer than column, so resize never cuts one.
        line.resize(indent, ' ');
        Wrap(lines, line, indent, entry.text);
    }
}

// "/ or -" for the prefixes "/-".
std::string PrefixList(std::string_view prefixes) {
    std::string list;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        // ", " goes before middle items and " or " before the last: "/-" gives "/ or -", "/-+"
        // gives "/, - or +", and a single prefix gives just itself.
        if (i > 0) list += i + 1 == prefixes.size() ? " or " : ", ";
        list += prefixes[i];
    }
    return list;
}

// What a leave-out pattern matches, for the usage text.
std::string LeaveOutText(char delimiter) {
    // The delimiter is spliced into the pattern rules, so the text names the separator the caller
    // passes in.
    const std::string d(1, delimiter);
    return "leave out the files and directories PATTERN matches: * any characters and ? one, within a name, "
           "[...] one of a set; without " +
           d + " it matches a name at any depth, with " + d + " the path below SOURCE; a final " + d +
           " matches directories only";
}

const char* const kDescription =
    "Copies every file under SOURCE into DEST, keeping each file's path relative to SOURCE. "
    "Missing directories are created, existing files replaced.";

// The options where the command line takes them as Linux programs do.
std::vector<Entry> OptionEntries(const CommandLineStyle& style, char delimiter) {
    // The -h and -V entries take their long forms from style, so the listed names match what the
    // command line accepts.
    return {
        {"SOURCE", "the directory to copy from"},
        {"DEST", "the directory to copy into, written with or without a final " + std::string(1, delimiter)},
        {"-S, -s, --recursive",
         "also copy all subdirectories with their files, empty ones and those whose name "
         "begins with . included"},
        {"-C, -c, --continue", "go on after a file that failed; without it the run stops at the first failure"},
        {"-U, -u, --update",
         "copy only files whose size or modification time differs from the file at DEST, "
         "either way: a newer file at DEST is replaced too; contents are not compared"},
        {"-n, --dry-run",
         "change nothing: list each file a run would copy, as would copy 'SRC' -> 'DST', with "
         "--delete each entry it would remove, as would remove 'DST', and the summary N files to "
         "copy; M errors."},
        {"-q, --quiet",
         "print neither the progress line (it appears only on a terminal) nor the summary; "
         "failures are still reported"},
        {"-v, --verbose", "list each file copied, as 'SRC' -> 'DST'"},
        {"-a, --archive",
         "also keep owner and group (another user's only as root), extended attributes, ACLs "
         "and hard links within the copy; what a destination cannot hold is reported once for "
         "each file system and kind"},
        {"--sync", "end only once everything written is on stable storage"},
        {"--exclude=PATTERN", LeaveOutText(delimiter) + "; may be repeated"},
        {"--exclude-from=FILE",
         "leave out each pattern of FILE, one a line; blank lines and lines beginning with # are "
         "passed over"},
        {"--delete",
         "mirror: after the copies, remove from DEST what SOURCE no longer has (with -S in the whole "
         "tree, else the top directory's files only), each listed as removed 'DST' unless -q; never "
         "what a pattern leaves out, through a link or into another mount; refuses to run when SOURCE "
         "cannot be listed, is empty while DEST is not, or either lies inside the other"},
        {"--max-delete=N", "with --delete: stop before the removal past the N-th; exit code 1"},
        {"-h, " + std::string(style.usageArgument), "print this text"},
        {"-V, " + std::string(style.versionArgument), "print the version"},
        {"--", "end of the options: what follows is SOURCE or DEST even if it begins with -"},
    };
}

// Where the command line takes options and exactly two operands.
std::vector<std::string> OptionUsageLines(const CommandLineStyle& style, char delimiter, std::string_view version) {
    const std::string program(style.programName);
    std::vector<std::string> lines;
    // The option layout runs in a fixed order: version, description, usage, options, notes, output
    // format, environment, exit codes.
    lines.push_back(VersionLine(version));
    Wrap(lines, "", 0, kDescription);
    lines.emplace_back();
    lines.push_back("Usage: " + program + " [OPTION]... SOURCE DEST");
    lines.push_back("       " + program + " " + std::string(style.usageArgument) + " | " +
                    std::string(style.versionArgument));
    lines.emplace_back();
    AddList(lines, OptionEntries(style, delimiter));
    lines.emplace_back();
    Wrap(lines, "", 0,
         "Options may stand anywhere and short ones may be joined (-SC). A name that begins with - is "
         "written as ./-name or after --.");
    lines.emplace_back();
    Wrap(lines, "", 0,
         "Each failure is reported in one line on standard error, " + program +
             ": cannot copy 'SRC' to 'DST': REASON. Standard output ends with one summary line, "
             "N files copied; M errors. (with -u: N files copied; K up to date; M errors.; with --delete "
             "D removed; stands before the errors). Each directory the run makes or changes ends with its "
             "source's modification time.");
    lines.emplace_back();
    lines.push_back("Environment:");
    // The upper bound comes from platform::kMaxJobs, so the text follows that constant.
    AddList(lines, {{"ZARNCOPY_JOBS", "how many files are copied side by side, from 1 to " +
                                          std::to_string(platform::kMaxJobs) +
                                          "; by default one for each processor online, at most 8"}});
    lines.emplace_back();
    lines.push_back("Exit codes:");
    AddList(lines, {
                       {"0", "every listed file was copied or up to date, or there was nothing to copy"},
                       {"1", "at least one file failed, or the run itself failed"},
                       {"2", "the command line was refused; nothing was copied"},
                       {"128+n",
                        "signal n (SIGHUP 1, SIGINT 2, SIGTERM 15) ended the run after the copy in "
                        "hand"},
                   });
    return lines;
}

}  // namespace

std::string_view Version() { return ZARN_VERSION; }

std::string RefusalLine(std::string_view problem, const CommandLineStyle& style) {
    // For example, programName "zarncopy", problem "missing DEST" and usageArgument "--help" give
    // "zarncopy: missing DEST (try 'zarncopy --help')".
    return std::string(style.programName) + ": " + std::string(problem) + " (try '" + std::string(style.programName) +
           " " + std::string(style.usageArgument) + "')";
}

std::string VersionLine(std::string_view version) { return "zarncopy " + std::string(version); }

std::vector<std::string> UsageLines(const CommandLineStyle& style, char delimiter, std::string_view version) {
    // Only the option layout mentions -- and the environment; the switch layout below has its own
    // argument rules.
    if (style.posixOptions) return OptionUsageLines(style, delimiter, version);
    // Switch names use only the first prefix, so switchPrefixes must not be empty here; the other
    // prefixes are named only in the closing note.
    const std::string prefix(1, style.switchPrefixes.front());
    const std::string recurse = prefix + "S";
    const std::string goOn = prefix + "C";
    const std::string update = prefix + "U";
    const std::string dryRun = prefix + "L";
    const std::string leaveOut = prefix + "X:PATTERN";
    const std::string mirror = prefix + "M";
    const std::string cap = prefix + "MAXDEL:N";
    std::string requests(style.usageArgument);
    // With no version argument in this style, the version request appears neither here nor in the
    // list at the end of the entries.
    if (!style.versionArgument.empty()) requests += " | " + std::string(style.versionArgument);

    std::vector<std::string> lines;
    lines.push_back(VersionLine(version));
    Wrap(lines, "", 0, kDescription);
    lines.emplace_back();
    lines.push_back("Usage: zarncopy SOURCE [DEST] [" + recurse + "] [" + goOn + "] [" + update + "] [" + dryRun +
                    "] [" + mirror + "] [" + leaveOut + "]...");
    lines.push_back("       zarncopy " + requests);
    lines.emplace_back();
    // The DEST and mirror entries name style.programName, so the text shows the name the program
    // runs under.
    std::vector<Entry> entries = {
        {"SOURCE", "the directory to copy from; always the first argument"},
        {"DEST", "the directory to copy into; always the second argument. When it holds no " +
                     std::string(1, delimiter) + " at all, the directory of " + std::string(style.programName) +
                     " is used instead"},
        {recurse, "also copy the files of all subdirectories, except those whose name begins with ."},
        {goOn, "go on after a file that failed; without it the run stops at the first failure"},
        {update,
         "copy only files whose size or modification time differs from the file at DEST, either way: a "
         "newer file at DEST is replaced too; contents are not compared"},
        {dryRun, "list only: change nothing, print would copy SRC -> DST for each file a run would copy (with " +
                     mirror + " would remove DST for each entry it would remove), and N files to copy; M errors."},
        {leaveOut, LeaveOutText(delimiter) + ", letter case ignored; may be repeated, and an empty one ends the "
                                             "run before anything is copied, with exit code 1"},
        {mirror, "mirror: after the copies, remove from DEST what SOURCE no longer has (with " + recurse +
                     " in the whole tree, else the top directory's files only), each listed as removed DST; never "
                     "what a pattern leaves out, a directory whose name begins with ., a link, or a name the copy "
                     "refuses. Refuses to run, with exit code 1, when SOURCE cannot be listed or is empty while DEST "
                     "is not, when either lies inside the other, when DEST is the directory of " +
                     std::string(style.programName) + " or a drive's root, and when a switch stands first or second"},
        {cap, "with " + mirror + ": stop before the removal past the N-th, with exit code 1"},
        {std::string(style.usageArgument), "print this text (as the only argument)"},
    };
    if (!style.versionArgument.empty()) {
        entries.push_back({std::string(style.versionArgument), "print the version (as the only argument)"});
    }
    AddList(lines, entries);
    lines.emplace_back();
    // PrefixList names every accepted prefix here, although the switches above show only the
    // first.
    Wrap(lines, "", 0, "Switches start with " + PrefixList(style.switchPrefixes) + " and ignore letter case.");
    lines.emplace_back();
    lines.push_back("Exit codes:");
    AddList(lines, {
                       {"0", "every listed file was copied or up to date, or there was nothing to copy"},
                       {"1", "at least one file failed, or the run itself failed"},
                   });
    return lines;
}

bool WriteRequested(platform::TextOutput& output, platform::Request request, const CommandLineStyle& style,
                    char delimiter) {
    // Copy and Refused return false so the caller goes on to copy or to report the refusal; Usage
    // and Version print and return true, ending the run there.
    switch (request) {
        case platform::Request::Copy: return false;
        case platform::Request::Usage:
            for (const std::string& line : UsageLines(style, delimiter, Version())) output.WriteLine(line);
            return true;
        case platform::Request::Version: output.WriteLine(VersionLine(Version())); return true;
        case platform::Request::Refused: return false;
    }
    // Reached only for a value outside the listed requests, which is treated like a request that
    // printed nothing.
    return false;
}

}  // namespace usage
