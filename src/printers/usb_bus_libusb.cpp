/*
 * Lists the USB devices through libusb and answers questions about each one: ids, names, location
 * and whether it has a printer interface. Each call of devices() starts its own libusb session,
 * and the devices it returns share ownership of that session, so they stay usable after the call.
 * Ids come from a descriptor read once at construction, while names require opening the device and
 * may fail on their own.
 */
#include <libusb-1.0/libusb.h>

#include <stdexcept>

#include "printers/discovery.hpp"
#include "printers/libusb_location.hpp"

namespace mb {

namespace {

std::string usb_error(int rc) { return libusb_strerror(static_cast<libusb_error>(rc)); }

// Owns one libusb session. It is passed around by shared_ptr and must not be copied, as each copy
// would end the same session. If init fails the constructor throws, so the destructor does not
// run.
class Context {
public:
    Context() {
        int rc = libusb_init(&ctx_);
        if (rc != 0) throw std::runtime_error("USB is not available: " + usb_error(rc));
    }
    ~Context() { libusb_exit(ctx_); }
    libusb_context* get() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
};

class LibusbDevice : public UsbDevice {
public:
    // Takes its own reference, because devices() gives up the list's references before the caller
    // uses the device.
    LibusbDevice(std::shared_ptr<Context> ctx, libusb_device* dev) : ctx_(std::move(ctx)), dev_(libusb_ref_device(dev)) {
        int rc = libusb_get_device_descriptor(dev_, &desc_);
        if (rc != 0) throw std::runtime_error(usb_error(rc));
    }
    // The body runs before the members are destroyed, so the device is released while ctx_ still
    // keeps the session open.
    ~LibusbDevice() override { libusb_unref_device(dev_); }

    int vendor_id() const override { return desc_.idVendor; }
    int product_id() const override { return desc_.idProduct; }

    void read_strings(std::string& manufacturer, std::string& product) override {
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(dev_, &h);
        if (rc != 0) throw std::runtime_error(usb_error(rc));
        // Names are UTF-16 in the device's first language, so "Imprimante reçu" keeps its letters.
        uint16_t lang = 0;
        auto read = [&](uint8_t index) {
            // Index 0 means the device has no such string, so the name stays empty and nothing is
            // asked.
            if (index == 0) return std::string();
            unsigned char buf[256];
            int n = 0;
            if (lang == 0) {
                n = libusb_get_string_descriptor(h, 0, 0, buf, sizeof buf);
                // The first two bytes are length and type; the language follows, low byte first,
                // so 09 04 gives 0x0409. The same value serves when the reply is an error or too
                // short.
                lang = n >= 4 ? static_cast<uint16_t>(buf[2] | (buf[3] << 8)) : 0x0409;
            }
            n = libusb_get_string_descriptor(h, index, lang, buf, sizeof buf);
            if (n < 0) {
                // The handle has no owner that closes it, so it is closed by hand before the
                // throw.
                libusb_close(h);
                h = nullptr;
                throw std::runtime_error(usb_error(n));
            }
            return usb_string_to_utf8(buf, n);
        };
        manufacturer = read(desc_.iManufacturer);
        product = read(desc_.iProduct);
        if (h) libusb_close(h);
    }

    std::string location() const override { return libusb_location(dev_); }

    bool has_printer_interface() override {
        for (uint8_t c = 0; c < desc_.bNumConfigurations; ++c) {
            libusb_config_descriptor* cfg = nullptr;
            int rc = libusb_get_config_descriptor(dev_, c, &cfg);
            if (rc != 0) throw std::runtime_error(usb_error(rc));
            // A flag instead of a return inside the loops, so that the descriptor is freed on
            // either outcome.
            bool found = false;
            for (int i = 0; i < cfg->bNumInterfaces && !found; ++i)
                for (int a = 0; a < cfg->interface[i].num_altsetting && !found; ++a)
                    found = cfg->interface[i].altsetting[a].bInterfaceClass == LIBUSB_CLASS_PRINTER;
            libusb_free_config_descriptor(cfg);
            if (found) return true;
        }
        return false;
    }

private:
    std::shared_ptr<Context> ctx_;
    libusb_device* dev_;
    libusb_device_descriptor desc_{};
};

class LibusbBus : public UsbBus {
public:
    std::vector<std::unique_ptr<UsbDevice>> devices() override {
        auto ctx = std::make_shared<Context>();
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx->get(), &list);
        if (n < 0) throw std::runtime_error("Cannot list USB devices: " + usb_error(static_cast<int>(n)));
        std::vector<std::unique_ptr<UsbDevice>> out;
        for (ssize_t i = 0; i < n; ++i) {
            // A device whose descriptor cannot be read is left out, and the rest are still listed.
            try {
                out.push_back(std::make_unique<LibusbDevice>(ctx, list[i]));
            } catch (const std::exception&) {
            }
        }
        // The 1 also drops the list's reference to each device, so this must come after the loop
        // has taken its own.
        libusb_free_device_list(list, 1);
        return out;
    }
};

}  // namespace

// Does not start libusb yet: if USB is unavailable, the error comes from devices().
std::unique_ptr<UsbBus> make_libusb_bus() { return std::make_unique<LibusbBus>(); }

}  // namespace mb
