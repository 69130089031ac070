// The texts the command line may ask for instead of a copy: the usage text
// and the version, in the running system's spelling of the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/cmdline.h"
#include "platform/text_output.h"

namespace usage {

// Lines of at most kWidth characters, without line ends.
inline constexpr std::size_t kWidth = 79;
std::vector<std::string> UsageLines(const platform::CommandLineStyle& style, char delimiter,
                                    std::string_view version);

std::string VersionLine(std::string_view version);

// The program's version, as the build set it.
std::string_view Version();

// The one line that tells why the command line was refused, and where to
// read how it is written.
std::string RefusalLine(std::string_view problem, const platform::CommandLineStyle& style);

// Writes what request asks for and returns true; a copy (or a refusal)
// writes nothing and returns false. An output failure raises, as for any other line.
bool WriteRequested(platform::TextOutput& output, platform::Request request,
                    const platform::CommandLineStyle& style, char delimiter);

}  // namespace usage
