/*
 * Builds failure objects that record where they were raised, the standard texts for I/O and system
 * error codes, the last-chance report, and the guard that routes every escaping exception to one
 * callback. Each derived constructor is noinline and passes __builtin_return_address(0) to the
 * protected base constructor, so the address it records is that of the code that raised the
 * failure. RunGuarded runs the body through OutOfMemoryAsFailure, so std::bad_alloc arrives as
 * EOutOfMemory and is caught with the rest of the family.
 */
#include "platform/failures.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

namespace platform {

// Constructors stay out of line so that the return address is the raiser's.
[[gnu::noinline]] Exception::Exception(std::string message)
    : message_(std::move(message)), raiseAddress_(__builtin_return_address(0)) {}

// Stores the address it is given, unlike the public constructor, which takes the address of its
// own caller.
Exception::Exception(std::string message, const void* raiseAddress)
    : message_(std::move(message)), raiseAddress_(raiseAddress) {}

[[gnu::noinline]] EOSError::EOSError(int errorCode, std::string message)
    : Exception(std::move(message), __builtin_return_address(0)), ErrorCode(errorCode) {}

[[gnu::noinline]] EInOutError::EInOutError(int errorCode, std::string message)
    : Exception(std::move(message), __builtin_return_address(0)), ErrorCode(errorCode) {}

[[gnu::noinline]] EInOutError::EInOutError(int errorCode)
    : Exception(InOutErrorMessage(errorCode), __builtin_return_address(0)), ErrorCode(errorCode) {}

[[gnu::noinline]] EOutOfMemory::EOutOfMemory()
    : Exception("Out of memory", __builtin_return_address(0)) {}

std::string InOutErrorMessage(int code) {
    switch (code) {
        case 2: return "File not found";
        case 3: return "Invalid filename";
        case 4: return "Too many open files";
        case 5: return "File access denied";
        case 100: return "Read beyond end of file";
        case 101: return "Disk full";
        case 106: return "Invalid numeric input";
        // Code 106 gives "Invalid numeric input", and 7 gives "I/O error 7"; 105 (kIoNotOpen) has
        // no text of its own, so it gives "I/O error 105".
        default: return "I/O error " + std::to_string(code);
    }
}

std::string OSErrorMessage(int code, std::string_view systemText, std::string_view lineBreak) {
    // With code 0, systemText is not used.
    if (code == 0) return "A call to an OS function failed";
    // Code 5 with the text "Access is denied" and break "\n" gives "System Error.  Code:
    // 5.\nAccess is denied".
    std::string message = "System Error.  Code: " + std::to_string(code) + ".";
    message += lineBreak;
    message += systemText;
    return message;
}

std::string TrimSystemText(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const auto byte = static_cast<unsigned char>(text[end - 1]);
        // Scanning from the end stops at the first byte that is above 32 and is not a full stop:
        // "Access is denied.\r\n" becomes "Access is denied".
        if (byte > 32 && byte != '.') break;
        --end;
    }
    return std::string(text.substr(0, end));
}

std::string LastChanceReport(std::string_view className, std::string_view moduleName,
                             std::uintptr_t moduleOffset, std::string_view message,
                             std::string_view lineBreak) {
    char address[20];
    // %08lX gives at least eight upper-case hex digits (0x1A2B gives "00001A2B"); 20 bytes hold
    // the 16 digits of a 64-bit value and the terminator.
    std::snprintf(address, sizeof address, "%08lX", static_cast<unsigned long>(moduleOffset));
    std::string report = "Exception ";
    report += className;
    report += " in module ";
    report += moduleName;
    report += " at ";
    report += address;
    report += ".";
    report += lineBreak;
    report += message;
    // A full stop is added only when one is missing; an empty message adds nothing, so only the
    // line break follows.
    if (!message.empty() && message.back() != '.') report += '.';
    report += lineBreak;
    constexpr std::size_t kMaxReport = 1024;
    // The cap counts bytes, so a report that long loses its tail, the final line break included.
    if (report.size() > kMaxReport) report.resize(kMaxReport);
    return report;
}

namespace {

std::string DemangledName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so free releases it. When demangling fails,
    // the mangled name is used instead; free on null does nothing.
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : type.name();
    std::free(name);
    return result;
}

}  // namespace

int RunGuarded(const std::function<int()>& body, LastChanceFn lastChance) {
    try {
        return OutOfMemoryAsFailure(body);
    } catch (const Exception& failure) {
        return lastChance(failure.ClassName(), failure.Message(), failure.RaiseAddress());
    } catch (const std::exception& failure) {
        // Failures outside the family record no raise address, so the return address of RunGuarded
        // itself is reported instead.
        return lastChance(DemangledName(typeid(failure)).c_str(), failure.what(), __builtin_return_address(0));
    } catch (...) {
        // The class name is "unknown" and the message is empty.
        return lastChance("unknown", std::string(), __builtin_return_address(0));
    }
}

}  // namespace platform
