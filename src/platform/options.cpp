#include "platform/options.h"

namespace platform {

namespace {

// An argument shown inside a message: quoted, and without control bytes, so
// that the message stays one line.
std::string Quoted(std::string_view argument) {
    std::string text = "'";
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 32 || byte == 127 ? '?' : c;
    }
    return text + "'";
}

enum class Step { Go, Stop };

Step TakeShort(char letter, Options& options) {
    switch (letter) {
        case 'S':
        case 's': options.recurse = true; return Step::Go;
        case 'C':
        case 'c': options.keepGoing = true; return Step::Go;
        case 'U':
        case 'u': options.update = true; return Step::Go;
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

Step TakeLong(std::string_view argument, Options& options) {
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name.size() != argument.size()) {
        options.request = Request::Refused;
        options.problem = "option " + Quoted(name) + " takes no value";
        return Step::Stop;
    }
    if (name == "--recursive") {
        options.recurse = true;
    } else if (name == "--continue") {
        options.keepGoing = true;
    } else if (name == "--update") {
        options.update = true;
    } else if (name == "--quiet") {
        options.quiet = true;
    } else if (name == "--verbose") {
        options.verbose = true;
    } else if (name == "--archive") {
        options.archive = true;
    } else if (name == "--sync") {
        options.sync = true;
    } else if (name == "--help") {
        options.request = Request::Usage;
        return Step::Stop;
    } else if (name == "--version") {
        options.request = Request::Version;
        return Step::Stop;
    } else {
        options.request = Request::Refused;
        options.problem = "unknown option " + Quoted(name);
        return Step::Stop;
    }
    return Step::Go;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool optionsEnded = false;
    for (const std::string& argument : arguments) {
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
            for (std::size_t i = 1; i < argument.size() && step == Step::Go; ++i) step = TakeShort(argument[i], options);
        }
        if (step == Step::Stop) {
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
        if (value > kMaxJobs) {
            fits = false;
            break;
        }
    }
    if (!fits || value < 1) {
        problem = "ZARNCOPY_JOBS must be a whole number from 1 to " + std::to_string(kMaxJobs) + ", not " +
                  Quoted(text);
        return false;
    }
    jobs = value;
    return true;
}

}  // namespace platform
