// Plain Win32 with no other dependency, so it also builds with a cross compiler for tests under Wine.
#include "printers/spooler.hpp"

#include <windows.h>
#include <winspool.h>

#include <stdexcept>
#include <string>

namespace mb {

namespace {

using EnumPrintersW_t = BOOL(WINAPI*)(DWORD, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
using OpenPrinterW_t = BOOL(WINAPI*)(LPWSTR, LPHANDLE, LPPRINTER_DEFAULTSW);
using StartDocPrinterW_t = DWORD(WINAPI*)(HANDLE, DWORD, LPBYTE);
using HandleOnly_t = BOOL(WINAPI*)(HANDLE);
using WritePrinter_t = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD);
using GetPrinterW_t = BOOL(WINAPI*)(HANDLE, DWORD, LPBYTE, DWORD, LPDWORD);
using GetJobW_t = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, LPBYTE, DWORD, LPDWORD);
using SetJobW_t = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, LPBYTE, DWORD);

// The spooler functions are looked up by name once, when the object is built. The library is not
// released again, so the pointers stay valid while the process runs.
struct Spooler {
    HMODULE dll = nullptr;
    EnumPrintersW_t enum_printers = nullptr;
    OpenPrinterW_t open_printer = nullptr;
    StartDocPrinterW_t start_doc = nullptr;
    HandleOnly_t start_page = nullptr;
    WritePrinter_t write_printer = nullptr;
    HandleOnly_t end_page = nullptr;
    HandleOnly_t end_doc = nullptr;
    HandleOnly_t close_printer = nullptr;
    GetPrinterW_t get_printer = nullptr;  // only for the state; printing goes on without it
    GetJobW_t get_job = nullptr;
    SetJobW_t set_job = nullptr;

    Spooler() {
        dll = LoadLibraryW(L"winspool.drv");
        if (!dll) return;
        // A name the library does not export gives null, which ok() or the function that needs it
        // must check before calling.
        auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
        enum_printers = reinterpret_cast<EnumPrintersW_t>(get("EnumPrintersW"));
        open_printer = reinterpret_cast<OpenPrinterW_t>(get("OpenPrinterW"));
        start_doc = reinterpret_cast<StartDocPrinterW_t>(get("StartDocPrinterW"));
        start_page = reinterpret_cast<HandleOnly_t>(get("StartPagePrinter"));
        write_printer = reinterpret_cast<WritePrinter_t>(get("WritePrinter"));
        end_page = reinterpret_cast<HandleOnly_t>(get("EndPagePrinter"));
        end_doc = reinterpret_cast<HandleOnly_t>(get("EndDocPrinter"));
        close_printer = reinterpret_cast<HandleOnly_t>(get("ClosePrinter"));
        get_printer = reinterpret_cast<GetPrinterW_t>(get("GetPrinterW"));
        get_job = reinterpret_cast<GetJobW_t>(get("GetJobW"));
        set_job = reinterpret_cast<SetJobW_t>(get("SetJobW"));
    }
    // Covers only what listing and printing need. Without get_job, get_printer or set_job printing
    // still works, but spooler_job and spooler_printer_flags throw and spooler_cancel_job returns
    // false.
    bool ok() const {
        return enum_printers && open_printer && start_doc && start_page && write_printer && end_page && end_doc &&
               close_printer;
    }
};

// The library is loaded on the first call, and the language makes that initialisation happen once
// even with several threads.
const Spooler& spooler() {
    static const Spooler s;
    return s;
}

std::string narrow(const std::wstring& w) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (w.empty()) return {};
    // The first call only measures and the second fills. The length is passed explicitly, so no
    // terminating null is counted: "Café" is 4 wide units and n is 5.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The reverse of narrow, also by measuring first. Callers keep the result in a variable because
// OpenPrinterW takes a pointer to writable text.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The caller must pass the error code at once, before another Windows call can replace it. Error 5
// from OpenPrinter reads, on an English system, "OpenPrinter failed: Access is denied. (5)".
std::string error_text(const char* call, DWORD err) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast and the LocalFree below. IGNORE_INSERTS is needed because no values are supplied for
    // placeholders in the message.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string msg = buf ? narrow(buf) : std::string();
    if (buf) LocalFree(buf);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    // For a code the system has no text for, the number takes its place.
    if (msg.empty()) msg = "error " + std::to_string(err);
    return std::string(call) + " failed: " + msg + " (" + std::to_string(err) + ")";
}

}  // namespace

bool spooler_available() { return spooler().ok(); }

std::vector<std::string> spooler_printer_names() {
    const Spooler& sp = spooler();
    if (!sp.ok()) throw std::runtime_error("The Windows print spooler is not available");
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, count = 0;
    // Called without a buffer to learn the size, so its failure is expected and its result not
    // looked at.
    sp.enum_printers(flags, nullptr, 1, nullptr, 0, &needed, &count);
    // With no printers the needed size can be 0; one byte still gives the second call a real
    // buffer. Should the list grow between the two calls, the second fails and throws.
    std::vector<BYTE> buf(needed ? needed : 1);
    if (!sp.enum_printers(flags, nullptr, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed, &count))
        throw std::runtime_error(error_text("EnumPrinters", GetLastError()));
    std::vector<std::string> names;
    // The records lie at the start of buf and their pName pointers lead into the same buffer, so
    // buf must live until the names are copied.
    const auto* info = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < count; ++i)
        if (info[i].pName) names.push_back(narrow(info[i].pName));
    return names;
}

// The order is fixed by the spooler: open, start document, start page, write, end page, end
// document, close. Each step runs only if the one before it succeeded.
unsigned long spooler_send_raw(const std::string& printer_name, std::string_view data) {
    const Spooler& sp = spooler();
    if (!sp.ok()) throw std::runtime_error("The Windows print spooler is not available");
    std::wstring name = widen(printer_name);
    HANDLE h = nullptr;
    if (!sp.open_printer(name.data(), &h, nullptr)) throw std::runtime_error(error_text("OpenPrinter", GetLastError()));

    // Errors are gathered here and thrown only after close_printer, so a failed step does not
    // leave the handle open. Taking the text at once also keeps GetLastError from being
    // overwritten by the close.
    std::string failure;
    wchar_t doc_name[] = L"Mealbrook Receipt";
    wchar_t datatype[] = L"RAW";
    // The null in the middle is the output file: none, so the job goes to the printer. RAW has the
    // bytes passed on as they are, without rendering.
    DOC_INFO_1W doc{doc_name, nullptr, datatype};
    const DWORD job = sp.start_doc(h, 1, reinterpret_cast<LPBYTE>(&doc));
    // Job ids start above 0, so 0 can only mean failure.
    if (job == 0) {
        failure = error_text("StartDocPrinter", GetLastError());
    } else if (!sp.start_page(h)) {
        failure = error_text("StartPagePrinter", GetLastError());
    } else {
        DWORD written = 0;
        if (!sp.write_printer(h, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), &written)) {
            failure = error_text("WritePrinter", GetLastError());
        } else if (written != data.size()) {
            failure = "WritePrinter wrote " + std::to_string(written) + " of " + std::to_string(data.size()) + " bytes";
        } else if (!sp.end_page(h)) {
            failure = error_text("EndPagePrinter", GetLastError());
        } else if (!sp.end_doc(h)) {
            failure = error_text("EndDocPrinter", GetLastError());
        }
    }
    sp.close_printer(h);
    if (!failure.empty()) throw std::runtime_error(failure);
    return job;
}

// Separates "the job has left", returned with found false, from "the spooler could not be asked",
// which throws. print_os_job relies on this: it takes the first as printed and the second as a
// reason to ask again.
SpoolerJob spooler_job(const std::string& printer_name, unsigned long job_id) {
    const Spooler& sp = spooler();
    if (!sp.ok() || !sp.get_job) throw std::runtime_error("The Windows print spooler is not available");
    std::wstring name = widen(printer_name);
    HANDLE h = nullptr;
    if (!sp.open_printer(name.data(), &h, nullptr)) throw std::runtime_error(error_text("OpenPrinter", GetLastError()));
    DWORD needed = 0;
    // Asks for the size only. For a job still in the queue this fails too, but sets needed.
    sp.get_job(h, job_id, 1, nullptr, 0, &needed);
    // Saved before close_printer, which may change the last error.
    const DWORD first = GetLastError();
    SpoolerJob out;
    if (needed == 0) {
        sp.close_printer(h);
        // The job has left the queue.
        // No data and no error (Wine, for a job that has just left) means the same.
        if (first == ERROR_INVALID_PARAMETER || first == ERROR_NOT_FOUND || first == ERROR_INVALID_HANDLE || first == 0)
            return out;
        throw std::runtime_error(error_text("GetJob", first));
    }
    std::vector<BYTE> buf(needed);
    // The job can leave between the two calls, so the not-found errors are checked again below.
    const bool ok = sp.get_job(h, job_id, 1, buf.data(), needed, &needed);
    const DWORD err = ok ? 0 : GetLastError();
    sp.close_printer(h);
    if (!ok) {
        if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_FOUND) return out;
        throw std::runtime_error(error_text("GetJob", err));
    }
    out.found = true;
    // The status is copied out as a number, so nothing returned points into buf.
    out.status = reinterpret_cast<const JOB_INFO_1W*>(buf.data())->Status;
    return out;
}

// Does not throw for a missing function or a printer that cannot be opened: those count as not
// cancelled, the same as a refusal.
bool spooler_cancel_job(const std::string& printer_name, unsigned long job_id) {
    const Spooler& sp = spooler();
    if (!sp.ok() || !sp.set_job) return false;
    std::wstring name = widen(printer_name);
    HANDLE h = nullptr;
    if (!sp.open_printer(name.data(), &h, nullptr)) return false;
    // Level 0 with no data changes none of the job's settings and only carries out the command.
    const bool ok = sp.set_job(h, job_id, 0, nullptr, JOB_CONTROL_DELETE);
    sp.close_printer(h);
    return ok;
}

// Needs the optional get_printer, so it can throw even where spooler_available() is true.
SpoolerFlags spooler_printer_flags(const std::string& printer_name) {
    const Spooler& sp = spooler();
    if (!sp.ok() || !sp.get_printer) throw std::runtime_error("The Windows print spooler is not available");
    std::wstring name = widen(printer_name);
    HANDLE h = nullptr;
    if (!sp.open_printer(name.data(), &h, nullptr)) throw std::runtime_error(error_text("OpenPrinter", GetLastError()));
    DWORD needed = 0;
    sp.get_printer(h, 2, nullptr, 0, &needed);
    // If no size was reported, the buffer still has room for one whole record, so the second call
    // decides whether there is an error.
    std::vector<BYTE> buf(needed ? needed : sizeof(PRINTER_INFO_2W));
    SpoolerFlags flags;
    const bool ok = sp.get_printer(h, 2, buf.data(), static_cast<DWORD>(buf.size()), &needed);
    // Taken before the handle is closed, for the same reason as in spooler_job.
    const DWORD err = ok ? 0 : GetLastError();
    sp.close_printer(h);
    if (!ok) throw std::runtime_error(error_text("GetPrinter", err));
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    flags.status = info->Status;
    flags.attributes = info->Attributes;
    return flags;
}

}  // namespace mb
