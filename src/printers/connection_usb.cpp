#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>

#include "printers/connection.hpp"
#include "printers/libusb_location.hpp"

namespace mb {

namespace {

constexpr unsigned kDefaultTimeoutMs = 5000;  // per transfer without progress
constexpr int kChunk = 4096;

std::string usb_error(int rc) { return libusb_strerror(static_cast<libusb_error>(rc)); }

// Masks both ids to 16 bits and pads them to four digits, so 0x4b8 shows as "04b8".
std::string ids(int vid, int pid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%04x", vid & 0xFFFF, pid & 0xFFFF);
    return buf;
}

// The endpoints chosen for one device. An interface_number of -1 means that no bulk OUT endpoint
// was found.
struct Endpoint {
    int interface_number = -1;
    unsigned char address = 0;
    int interface_class = -1;
    unsigned char in_address = 0;  // the bulk IN of the same interface, where the printer answers; 0: none
};

// Walks the active configuration for a bulk OUT endpoint, preferring a printer-class interface.
Endpoint find_bulk_out(libusb_device* dev) {
    Endpoint best;
    libusb_config_descriptor* cfg = nullptr;
    // A device that has no active configuration is judged by its first one.
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 && libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        return best;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = itf.altsetting[a];
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = d.endpoint[e];
                bool bulk = (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
                bool out = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT;
                if (!bulk || !out) continue;
                // The first bulk OUT endpoint is taken, and a later one replaces it only when it
                // is the first of printer class (7). With class 255 on interface 0 and class 7 on
                // interfaces 1 and 2, interface 1 is chosen.
                if (best.interface_number < 0 || (best.interface_class != 7 && d.bInterfaceClass == 7)) {
                    best = {d.bInterfaceNumber, ep.bEndpointAddress, d.bInterfaceClass, 0};
                    // Looks through the same alternate setting, so both directions belong to the
                    // one interface that gets claimed. If it has several bulk IN endpoints, the
                    // last is kept.
                    for (int i2 = 0; i2 < d.bNumEndpoints; ++i2) {
                        const libusb_endpoint_descriptor& back = d.endpoint[i2];
                        if ((back.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK &&
                            (back.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN)
                            best.in_address = back.bEndpointAddress;
                    }
                }
            }
        }
    }
    libusb_free_config_descriptor(cfg);
    return best;
}

class UsbConnection : public PrinterConnection {
public:
    // Timeouts are kept in whole milliseconds: 2.5 s becomes 2500, and zero or less selects the
    // default. The destructor does not run when a constructor throws, so the failure paths after
    // libusb_init succeeds call cleanup() themselves.
    UsbConnection(int vid, int pid, double timeout_s, const std::string& location)
        : timeout_ms_(timeout_s > 0 ? static_cast<unsigned>(timeout_s * 1000) : kDefaultTimeoutMs),
          ids_(ids(vid, pid) + (location.empty() ? "" : " at " + location)) {
        int rc = libusb_init(&ctx_);
        if (rc != 0) {
            ctx_ = nullptr;
            throw PrinterError("USB is not available: " + usb_error(rc));
        }
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        if (n < 0) {
            cleanup();
            throw PrinterError("Cannot list USB devices: " + usb_error(static_cast<int>(n)));
        }
        libusb_device* found = nullptr;
        // Stops at the first match. Without a location, that is the first device of the model on
        // the bus; with one, the text must equal what libusb_location builds.
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == (vid & 0xFFFF) &&
                d.idProduct == (pid & 0xFFFF) && (location.empty() || libusb_location(list[i]) == location))
                found = list[i];
        }
        if (!found) {
            libusb_free_device_list(list, 1);
            cleanup();
            throw PrinterError("USB printer " + ids_ + " not found (is it plugged in and switched on?)");
        }
        Endpoint ep = find_bulk_out(found);
        // The list holds the reference that keeps `found` alive, so it is freed only after the
        // open, which takes a reference of its own.
        rc = libusb_open(found, &handle_);
        libusb_free_device_list(list, 1);
        if (rc != 0) {
            handle_ = nullptr;
            cleanup();
            throw PrinterError("Cannot open USB printer " + ids_ + ": " + usb_error(rc));
        }
        if (ep.interface_number < 0) {
            cleanup();
            throw PrinterError("USB device " + ids_ + " has no bulk OUT endpoint");
        }
        interface_ = ep.interface_number;
        endpoint_ = ep.address;
        in_endpoint_ = ep.in_address;
#if defined(__linux__)
        // While a system driver holds the interface, the claim below would fail. reattach_ is set
        // only after a successful detach, so cleanup() gives back just what was taken here.
        if (libusb_kernel_driver_active(handle_, interface_) == 1) {
            rc = libusb_detach_kernel_driver(handle_, interface_);
            if (rc != 0) {
                cleanup();
                throw PrinterError("Cannot take USB printer " + ids_ + " from its system driver: " + usb_error(rc));
            }
            reattach_ = true;
        }
#endif
        rc = libusb_claim_interface(handle_, interface_);
        if (rc != 0) {
            cleanup();
            throw PrinterError("Cannot claim USB printer " + ids_ + ": " + usb_error(rc));
        }
        claimed_ = true;
    }

    ~UsbConnection() override { cleanup(); }

    void write(std::string_view data) override {
        std::size_t sent = 0;
        while (sent < data.size()) {
            int len = static_cast<int>(std::min<std::size_t>(kChunk, data.size() - sent));
            int transferred = 0;
            auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data() + sent));
            int rc = libusb_bulk_transfer(handle_, endpoint_, p, len, &transferred, timeout_ms_);
            sent += static_cast<std::size_t>(std::max(transferred, 0));
            if (rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) continue;
            const std::string why = rc == LIBUSB_ERROR_TIMEOUT
                                        ? "USB printer " + ids_ + " took no data for " + std::to_string(timeout_ms_ / 1000) +
                                              " s (paper out or jammed?)"
                                        : "USB write to " + ids_ + " failed: " + usb_error(rc);
            if (sent > 0) throw PrinterCutOff(why);
            throw PrinterError(why);
        }
    }

    std::size_t read_some(char* buf, std::size_t size, std::chrono::milliseconds limit) override {
        // Returns 0 after close(), and for a printer whose interface has no bulk IN endpoint.
        if (!handle_ || !in_endpoint_ || size == 0) return 0;
        int transferred = 0;
        // libusb takes a timeout of 0 as no limit at all, so a zero or negative limit is raised to
        // 1 ms.
        const auto ms = static_cast<unsigned>(std::max<long long>(1, limit.count()));
        const int rc = libusb_bulk_transfer(handle_, in_endpoint_, reinterpret_cast<unsigned char*>(buf),
                                            static_cast<int>(std::min<std::size_t>(size, 512)), &transferred, ms);
        // Bytes that came in before a time-out are still returned; other errors give 0.
        return (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) && transferred > 0 ? static_cast<std::size_t>(transferred) : 0;
    }

    void close() override { cleanup(); }

private:
    // Undoes setup in reverse: the interface is released before the kernel driver can bind to it
    // again, and the handle is closed before its context goes. The pointers and flags are reset,
    // so a second call, such as the destructor after close(), does nothing.
    void cleanup() {
        if (handle_) {
            if (claimed_) libusb_release_interface(handle_, interface_);
#if defined(__linux__)
            if (reattach_) libusb_attach_kernel_driver(handle_, interface_);
#endif
            libusb_close(handle_);
            handle_ = nullptr;
        }
        claimed_ = reattach_ = false;
        if (ctx_) {
            libusb_exit(ctx_);
            ctx_ = nullptr;
        }
    }

    unsigned timeout_ms_;
    std::string ids_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    int interface_ = -1;
    unsigned char endpoint_ = 0;
    unsigned char in_endpoint_ = 0;
    bool claimed_ = false;
    bool reattach_ = false;
};

}  // namespace

std::unique_ptr<PrinterConnection> open_usb(int vendor_id, int product_id, double timeout_s,
                                            const std::string& location) {
    return std::make_unique<UsbConnection>(vendor_id, product_id, timeout_s, location);
}

}  // namespace mb
