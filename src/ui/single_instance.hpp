#pragma once
// One window per settings file: a second launch hands its request to the running window and ends.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>

namespace mb::ui {

// What a second launch asks of the running window.
enum class Request { show, listen };

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The name every launch with this settings file (and this user) meets at.
    static QString name_for(const std::filesystem::path& settings);

    explicit SingleInstance(const std::filesystem::path& settings);
    ~SingleInstance() override;

    // True when this process is now the one window: it listens for later launches. False when another
    // took them: the request was handed to it (it answered) or could not be (`handed` says which).
    bool claim(Request request, bool& handed);
    // Called on this thread for each request of a later launch.
    std::function<void(Request)> on_request;

private:
    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace mb::ui
