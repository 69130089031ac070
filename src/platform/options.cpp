/*
 * Reads a command line into an Options value. ParseOptions walks the arguments in order and sends
 * each long option to TakeLong, which passes valued ones to TakeValue or TakeCap, and each bundled
 * short letter to TakeShort. Every helper returns Go to carry on, or Stop once it has set a
 * request. Refusals go through Refuse, which sets request and problem together, and argument text
 * shown in a message goes through Quoted. The operands are checked only after every option is
 * taken, and ParseJobCount works on its own.
 */
#include "platform/options.h"

namespace platform {

namespace {

// An argument shown inside a message: quoted, and without control bytes, so
// that the message stays one line.
std::string Quoted(std::string_view argument) {
    std::string text = "'";
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 32 and DEL become '?', so "a\tb" is shown as 'a?b'.
        text += byte < 32 || byte == 127 ? '?' : c;
    }
    return text + "'";
}

enum class Step { Go, Stop };

// Upper-case S, C and U act like their lower-case letters. An unknown letter such as x is refused
// as '-x'.
Step TakeShort(char letter, Options& options) {
    switch (letter) {
        case 'S':
        case 's': options.recurse = true; return Step::Go;
        case 'C':
        case 'c': options.keepGoing = true; return Step::Go;
        case 'U':
        case 'u': options.update = true; return Step::Go;
        case 'n': options.dryRun = true; return Step::Go;
        case 'q': options.quiet = true; return Step::Go;
        case 'v': options.verbose = true; return Step::Go;
        case 'a': options.archive = true; return Step::Go;
        case 'h': options.request = Request::Usage; return Step::Stop;
        case 'V': options.request = Request::Version; return Step::Stop;
        default:
            options.request = Request::Refused;
            options.problem = "unknown option " + Quoted(std::string("-") + letter);
            return Step::Stop;
    }
}

Step Refuse(Options& options, std::string problem) {
    options.request = Request::Refused;
    options.problem = std::move(problem);
    return Step::Stop;
}

// An option written --name=VALUE, whose value joins values; what names the
// value in a refusal.
Step TakeValue(std::string_view name, std::string_view argument, std::vector<std::string>& values,
               std::string_view what, Options& options) {
    // name is the text before the first '='. When it is the whole argument there is no '=', so
    // "--exclude" alone is refused.
    if (name.size() == argument.size()) {
        return Refuse(options, "option " + Quoted(name) + " takes its value after '=', as " + std::string(name) + "=" +
                                   std::string(what));
    }
    // This skips the name and its '='. "--exclude=" leaves an empty value, which is refused next.
    const std::string_view value = argument.substr(name.size() + 1);
    if (value.empty()) return Refuse(options, "option " + Quoted(name) + " needs a non-empty " + std::string(what));
    values.emplace_back(value);
    return Step::Go;
}

// --max-delete=N: digits only, so that a typing slip never reads as a cap
// it was not meant to be.
Step TakeCap(std::string_view name, std::string_view argument, Options& options) {
    constexpr long long kMostRemovals = 1'000'000'000'000LL;
    // With no '=' the value is empty, and fits starting false refuses it.
    const std::string_view value = name.size() < argument.size() ? argument.substr(name.size() + 1) : "";
    long long cap = 0;
    bool fits = !value.empty();
    for (const char c : value) {
        // cap is checked against the limit before it is multiplied, so it never goes past about
        // ten times the limit. "1000000000000" is accepted, while "1000000000001" passes this
        // check at its last digit but fails the test below.
        fits = fits && c >= '0' && c <= '9' && cap <= kMostRemovals;
        if (fits) cap = cap * 10 + (c - '0');
    }
    if (!fits || cap > kMostRemovals) {
        return Refuse(options, "option " + Quoted(name) + " takes a whole number, as " + std::string(name) + "=N");
    }
    options.maxRemovals = cap;
    return Step::Go;
}

Step TakeLong(std::string_view argument, Options& options) {
    // find gives npos when there is no '=', so the whole argument is the name.
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name == "--max-delete") return TakeCap(name, argument, options);
    if (name == "--exclude") return TakeValue(name, argument, options.excludes, "PATTERN", options);
    if (name == "--exclude-from") return TakeValue(name, argument, options.excludeFiles, "FILE", options);
    // A name is looked up before its value, so that a value never makes an
    // unknown option look like one that exists.
    bool* flag = nullptr;
    Request request = Request::Copy;
    if (name == "--recursive") {
        flag = &options.recurse;
    } else if (name == "--continue") {
        flag = &options.keepGoing;
    } else if (name == "--update") {
        flag = &options.update;
    } else if (name == "--dry-run") {
        flag = &options.dryRun;
    } else if (name == "--quiet") {
        flag = &options.quiet;
    } else if (name == "--verbose") {
        flag = &options.verbose;
    } else if (name == "--archive") {
        flag = &options.archive;
    } else if (name == "--sync") {
        flag = &options.sync;
    } else if (name == "--delete") {
        flag = &options.mirror;
    } else if (name == "--help") {
        request = Request::Usage;
    } else if (name == "--version") {
        request = Request::Version;
    } else {
        return Refuse(options, "unknown option " + Quoted(name));
    }
    // This runs only once the name is known, so "--quiet=1" is refused for its value and
    // "--nope=1" as an unknown option.
    if (name.size() != argument.size()) return Refuse(options, "option " + Quoted(name) + " takes no value");
    if (flag != nullptr) {
        *flag = true;
        return Step::Go;
    }
    options.request = request;
    return Step::Stop;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool optionsEnded = false;
    for (const std::string& argument : arguments) {
        // A lone "-" and any text not starting with '-' are operands, and after "--" so is every
        // argument.
        if (optionsEnded || argument.size() < 2 || argument.front() != '-') {
            options.operands.push_back(argument);  // "-" alone is a name
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        Step step = Step::Go;
        if (argument[1] == '-') {
            step = TakeLong(argument, options);
        } else {
            // The letters of a bundle are taken in turn until one stops, so "-vh" sets verbose and
            // then asks for the usage text.
            for (std::size_t i = 1; i < argument.size() && step == Step::Go; ++i) {
                step = TakeShort(argument[i], options);
            }
        }
        if (step == Step::Stop) {
            // A request or refusal carries no operands, even ones given before it.
            options.operands.clear();
            return options;
        }
    }
    const std::vector<std::string>& operands = options.operands;
    if (operands.empty()) {
        options.problem = "missing SOURCE and DEST";
    } else if (operands.size() == 1) {
        options.problem = "missing DEST after " + Quoted(operands[0]);
    } else if (operands.size() > 2) {
        options.problem = "extra operand " + Quoted(operands[2]);
    } else if (operands[0].empty() || operands[1].empty()) {
        options.problem = std::string("empty ") + (operands[0].empty() ? "SOURCE" : "DEST");
    }
    if (!options.problem.empty()) {
        options.request = Request::Refused;
        options.operands.clear();
    }
    return options;
}

bool ParseJobCount(std::string_view text, unsigned& jobs, std::string& problem) {
    unsigned value = 0;
    bool fits = !text.empty();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            fits = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The value is checked after each digit, so it never passes kMaxJobs*10+9 and cannot wrap.
        // "064" gives 64, while "065" stops at 65.
        if (value > kMaxJobs) {
            fits = false;
            break;
        }
    }
    // An empty text and "0" both fail here, the second because its value is below 1.
    if (!fits || value < 1) {
        problem =
            "ZARNCOPY_JOBS must be a whole number from 1 to " + std::to_string(kMaxJobs) + ", not " + Quoted(text);
        return false;
    }
    jobs = value;
    return true;
}

}  // namespace platform
