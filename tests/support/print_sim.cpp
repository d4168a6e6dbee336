#include "print_sim.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>

#include "backend/backend_client.hpp"
#include "backend/lookups.hpp"
#include "postgrest_query.hpp"
#include "core/loose.hpp"
#include "printers/print_job.hpp"
#include "render/receipt.hpp"
#include "watcher/dispatcher.hpp"
#include "watcher/printer_worker.hpp"

namespace mbtest::sim {

using namespace std::chrono_literals;
using mb::Json;

std::map<std::string, long>& reached() {
    static std::map<std::string, long> counts;
    return counts;
}

const char* mode_name(PrinterMode m) {
    switch (m) {
    case PrinterMode::takes: return "takes";
    case PrinterMode::refuses: return "refuses";
    case PrinterMode::resets: return "resets mid-job";
    case PrinterMode::resets_after: return "takes the job, then resets";
    case PrinterMode::loses: return "loses the job";
    case PrinterMode::paper_out: return "out of paper";
    case PrinterMode::runs_out: return "runs out of paper mid-job";
    case PrinterMode::confirms_late: return "confirms late";
    }
    return "?";
}

namespace {

// A request in a fault: true with a 503 in `a` as an unwell backend answers, or every other time no answer
// at all (it throws), as a backend that accepts and never answers.
bool backend_fault(World& w, mb::BackendAnswer& a) {
    try {
        w.fail_read();
        return false;
    } catch (const mb::BackendError& e) {
        if (++w.faults_met % 2 == 0) throw mb::BackendError("Backend request failed: Operation timed out", true);
        a.status = 503;
        a.body = mbtest::rest_error("PGRST000", e.what()).dump();
        return true;
    }
}

// The backend, answering the program's own queries over the world's orders: a read in a fault answers
// 503 as an unwell backend does, and every answer says the backend's clock.
mb::BackendAnswerer backend_of(World& w) {
    return [&w](const std::string& path_and_query) {
        mb::BackendAnswer a;
        a.clock_offset = std::chrono::duration_cast<std::chrono::milliseconds>(w.backend_now() - w.clock.wall());
        if (backend_fault(w, a)) return a;
        const std::size_t q = path_and_query.find('?');
        const std::string table = path_and_query.substr(0, q);
        const mbtest::RestTable orders{{"id", "bill_printed_at", "vendor_id", "storefront_id", "table_number",
                                        "payment_method"},
                                       w.rows()};
        const mbtest::RestTable claims{{"id", "order_id", "bill_stamp", "printout", "holder", "epoch", "outcome",
                                        "target_kind", "target_id"},
                                       w.lease.claims};
        std::vector<Json> lease_rows;
        if (!w.lease.holder.empty())
            lease_rows.push_back(Json{{"holder", w.lease.holder}, {"epoch", w.lease.epoch},
                                      {"expires_at", mb::iso8601_utc(w.lease.expires)}, {"target_kind", "storefront"},
                                      {"target_id", "S1"}});
        const mbtest::RestTable leases{{"holder", "epoch", "expires_at", "target_kind", "target_id"}, lease_rows};
        const mbtest::RestAnswer answer =
            mbtest::answer_read(table, table == "orders"         ? &orders
                                       : table == "print_claims" ? &claims
                                       : table == "print_leases" ? &leases
                                                                 : nullptr,
                                mbtest::query_params(q == std::string::npos ? "" : path_and_query.substr(q + 1)));
        a.status = answer.status;
        a.body = answer.body.dump();
        return a;
    };
}

// The standby's writes, as docs/backend/standby.sql answers them through PostgREST (the functions' JSON,
// a refusal of the fence as 403), with the backend's faults as the reads meet them.
mb::BackendWriter writer_of(World& w) {
    return [&w](const std::string& method, const std::string& path, const Json& body, const std::string&) {
        mb::BackendAnswer a;
        if (backend_fault(w, a)) return a;
        World::LeaseBook& l = w.lease;
        const mb::UtcTime now = w.backend_now();
        const auto fence_holds = [&](const Json& b) {
            return b.value("holder", "") == l.holder && b.value("epoch", std::int64_t{-1}) == l.epoch && now < l.expires;
        };
        const auto refused = [&] {
            ++l.fenced;
            ++reached()["a write the fence refused"];
            a.status = 403;
            a.body = mbtest::rest_error("42501", "this agent does not hold the print lease").dump();
            return a;
        };
        if (method == "POST" && path == "rpc/acquire_print_lease") {
            const std::string holder = body.value("p_holder", "");
            bool granted = false;
            if (l.holder == holder || l.holder.empty() || now >= l.expires) {
                if (l.holder != holder) {
                    ++l.epoch;
                    if (!l.holder.empty()) ++reached()["the lease taken by another till"];
                }
                l.holder = holder;
                l.expires = now + std::chrono::seconds(body.value("p_term_seconds", 10));
                granted = true;
            }
            a.body = Json::array({Json{{"holder", l.holder}, {"epoch", l.epoch}, {"expires_at", mb::iso8601_utc(l.expires)},
                                       {"granted", granted}}})
                         .dump();
            return a;
        }
        if (method == "POST" && path == "rpc/release_print_lease") {
            if (body.value("p_holder", "") == l.holder && body.value("p_epoch", std::int64_t{-1}) == l.epoch) l.expires = now;
            a.body = "null";
            return a;
        }
        if (method == "POST" && path.rfind("print_claims?on_conflict=", 0) == 0) {
            if (!fence_holds(body)) return refused();
            for (const Json& c : l.claims)
                if (c["order_id"] == body["order_id"] && c["bill_stamp"] == body["bill_stamp"] && c["printout"] == body["printout"]) {
                    a.body = "[]";  // ignore-duplicates: nothing made
                    return a;
                }
            Json row = body;
            row["id"] = static_cast<std::int64_t>(l.claims.size() + 1);
            row["outcome"] = nullptr;
            l.claims.push_back(row);
            a.status = 201;
            a.body = Json::array({row}).dump();
            return a;
        }
        if (method == "PATCH" && path.rfind("print_claims?id=eq.", 0) == 0) {
            if (!fence_holds(body)) return refused();
            const std::int64_t id = std::stoll(path.substr(std::string("print_claims?id=eq.").size()));
            for (Json& c : l.claims)
                if (c["id"] == id) c["outcome"] = body.value("outcome", "");
            a.status = 204;
            return a;
        }
        a.status = 404;
        a.body = mbtest::rest_error("PGRST202", "no such function or table").dump();
        return a;
    };
}

const mb::Target& sim_target() {
    static const mb::Target t{"storefront", "S1", "S1", "V1", "Sim Storefront"};
    return t;
}

mb::PrintoutOwner::Hooks hooks_for(World& world) {
    mb::PrintoutOwner::Hooks h;
    h.send = [&world](const mb::JournalPrintout& row, std::string_view bytes) { return world.send(row, bytes); };
    h.emit = [&world](const std::string&, const std::vector<std::string>& lines, const std::string&) {
        world.lines.insert(world.lines.end(), lines.begin(), lines.end());
    };
    h.printer_name = [&world](const std::string& key) {
        return mb::printer_name(world.printer_table(), key, "");
    };
    h.settings = [&world] { return world.settings(); };
    h.stopping = [] { return false; };
    h.job_fate = [&world](const std::string& job) { return world.job_fate(job); };
    h.claimant_alive = [&world](const std::string& c) { return world.alive.count(c) > 0; };
    return h;
}

// What the dispatcher reads for an order, from the world.
mb::BillPlan plan_order(World& world, const Json& order, bool asked, std::optional<mb::UtcTime> first_paper) {
    world.fail_read();
    // A separate countdown from the one in fail_read(): it fails only the reading of an order's
    // details, so a bill can be seen by the poll and still not be planned.
    if (world.read_faults > 0) {
        --world.read_faults;
        throw mb::BackendError("Backend error (HTTP 503): the order's items are not there", true);
    }
    const std::string id = order["id"].get<std::string>();
    // Searched from the back, because an order sent again is appended under the same id and its
    // latest entry counts. The order must come from World::rows(), so an entry is found.
    const auto bill = std::find_if(world.bills.rbegin(), world.bills.rend(), [&](const SimBill& b) { return b.id == id; });
    mb::OrderReads reads;
    if (bill->kitchen)
        reads.items.push_back(Json{{"id", id + "-k"}, {"order_id", id}, {"menu_item_id", "I1"},
                                   {"item_name", "Jollof Rice"}, {"quantity", 1}, {"price", 2500}});
    if (bill->bar)
        reads.items.push_back(Json{{"id", id + "-b"}, {"order_id", id}, {"menu_item_id", "I2"},
                                   {"item_name", "Chapman"}, {"quantity", 1}, {"price", 1500}});
    reads.bundle.vendor = Json{{"id", "V1"}, {"business_name", "Sim Kitchen"}};
    reads.bundle.bill_settings = mb::DEFAULT_BILL_SETTINGS();
    // These ids tie an item to a printer: I1 belongs to M1, which World::settings() routes to
    // "kitchen", and I2 to M2, which goes to "bar". Changing an id in one place alone would break
    // the route.
    reads.maps.main_category_names = {{"M1", "Kitchen"}, {"M2", "Bar"}};
    reads.maps.menu_to_main = {{"I1", "M1"}, {"I2", "M2"}};
    mb::PlanContext ctx;
    ctx.settings = world.settings();
    ctx.printers = &world.printer_table();
    ctx.width_chars = 32;
    ctx.asked = asked;
    ctx.first_paper = first_paper;
    ctx.emit = [&world](const std::vector<std::string>& lines, const std::string&) {
        world.lines.insert(world.lines.end(), lines.begin(), lines.end());
    };
    return mb::plan_printouts(order, reads, ctx);
}

Json order_row(const SimBill& b) {
    return Json{{"id", b.id}, {"bill_printed_at", b.stamp}, {"vendor_id", "V1"}, {"storefront_id", "S1"}, {"table_number", "4"},
                {"payment_method", "cash"}};
}

}  // namespace

// ---- World ----

mb::AgentSettings World::settings() const {
    mb::AgentSettings s = mb::read_agent_settings(Json::object());
    s.default_printer = "front";
    s.routes = Json{{"M1", "kitchen"}, {"M2", "bar"}};
    // World::send() recognises a sheet by searching its bytes for words, which works only while
    // text is sent as text.
    s.text_as_image = mb::TextAsImage::never;
    s.width_chars = 32;
    return s;
}

const mb::PrinterTable& World::printer_table() const {
    // Built once and shared, since it never changes.
    static const mb::PrinterTable table = [] {
        mb::PrinterTable t;
        t["front"] = mb::DiscoveredPrinter("front", "Front", "cups");
        t["kitchen"] = mb::DiscoveredPrinter("kitchen", "Kitchen", "usb");
        t["bar"] = mb::DiscoveredPrinter("bar", "Bar", "cups");
        return t;
    }();
    return table;
}

std::vector<Json> World::rows() const {
    // Bills are stored in the order they were settled, so a later entry replaces an earlier one of
    // the same id. The result comes out sorted by id, not by time.
    std::map<std::string, const SimBill*> newest;
    for (const SimBill& b : bills) newest[b.id] = &b;  // the latest stamp of each order stands
    std::vector<Json> out;
    for (const auto& [id, b] : newest) out.push_back(order_row(*b));
    return out;
}

void World::fail_read() {
    if (backend_faults <= 0) return;
    --backend_faults;
    ++reached()["backend fault"];
    throw mb::BackendError("Backend error (HTTP 503): the backend is down", true);
}

namespace {

// The print system the program's job follower asks: each queue's jobs, as the printer behind it treats
// them. Its questions take no time; a wait between them moves the world's clocks on.
class SimScheduler final : public mb::PrintQueue {
public:
    explicit SimScheduler(World& w) : w_(w) {}
    // The sheet the next job of a queue carries.
    Sheet next;

    std::optional<mb::QueueLook> look(const std::string& queue) override {
        const PrinterMode mode = w_.printers[queue];
        if (mode == PrinterMode::loses) return std::nullopt;
        mb::QueueLook q;
        if (mode == PrinterMode::paper_out) {
            // Its backend found the paper out and stopped the queue.
            q.stopped = true;
            q.reasons = {"media-empty-error", "paused"};
        }
        for (const auto& [name, j] : w_.jobs)
            if (name.rfind(queue + "#", 0) == 0 && j.state == mb::JobLook::State::processing) {
                q.processing = true;
                if (j.handed) q.message = "Sending data to printer.";
            }
        return q;
    }
    int create(const std::string& queue) override {
        const int id = ++w_.job_seq;
        // The sheet goes with the job now: another process may send between this and the job's data.
        World::QueuedJob j;
        j.sheet = next;
        w_.jobs[queue + "#" + std::to_string(id)] = j;
        return id;
    }
    void write(const std::string& queue, int id, std::string_view) override {
        const std::string name = queue + "#" + std::to_string(id);
        World::QueuedJob& j = w_.jobs[name];
        using S = mb::JobLook::State;
        // Every printer but a lost queue's starts on it at once.
        j.started = w_.printers[queue] != PrinterMode::loses;
        switch (w_.printers[queue]) {
        case PrinterMode::takes:
            j.state = S::completed;
            w_.paper.push_back(j.sheet);
            break;
        case PrinterMode::refuses:
        case PrinterMode::paper_out:
            j.state = S::processing;  // its backend cannot reach the printer, and tries again
            break;
        case PrinterMode::runs_out:
            // Part of it, and the queue's printer says it is out of paper at its end.
            j.state = S::completed;
            j.printer_reasons = {"media-empty-error"};
            j.sheet.whole = false;
            w_.paper.push_back(j.sheet);
            break;
        case PrinterMode::resets:
            j.sheet.whole = false;
            [[fallthrough]];
        case PrinterMode::resets_after:
            // What the printer took is on paper; its backend failed and the job waits in the queue.
            j.state = S::processing;
            j.handed = true;
            w_.paper.push_back(j.sheet);
            break;
        case PrinterMode::confirms_late:
            // The printer has it and prints it later, whatever the queue does now.
            j.state = S::processing;
            j.handed = true;
            w_.held[queue].push_back(j.sheet);
            break;
        case PrinterMode::loses:
            j.state = S::pending;
            w_.limbo[name] = j.sheet;
            break;
        }
    }
    mb::JobLook job(const std::string& queue, int id) override {
        if (w_.printers[queue] == PrinterMode::loses) throw std::runtime_error("the scheduler does not answer");
        const auto it = w_.jobs.find(queue + "#" + std::to_string(id));
        if (it == w_.jobs.end()) throw std::runtime_error("no such job");
        mb::JobLook l;
        l.state = it->second.state;
        l.started = it->second.started;
        l.printer_reasons = it->second.printer_reasons;
        return l;
    }
    bool cancel(const std::string& queue, int id) override {
        if (w_.printers[queue] == PrinterMode::loses) return false;
        const std::string name = queue + "#" + std::to_string(id);
        const auto it = w_.jobs.find(name);
        if (it == w_.jobs.end() || it->second.state == mb::JobLook::State::completed) return false;
        it->second.state = mb::JobLook::State::cancelled;
        w_.limbo.erase(name);
        return true;
    }
    mb::Steady now() override { return w_.clock.steady_now; }
    void pause(std::chrono::milliseconds d) override {
        w_.clock.steady_now += d;
        w_.clock.wall_now += std::chrono::duration_cast<std::chrono::microseconds>(d);
        w_.server_now += std::chrono::duration_cast<std::chrono::microseconds>(d);
    }
    bool stopping() override { return false; }

private:
    World& w_;
};

// How long the sim's print queues are followed: a few of the follower's questions.
constexpr std::chrono::milliseconds SPOOL_LIMIT{1000};

}  // namespace

World::World() : scheduler(std::make_unique<SimScheduler>(*this)) {}

mb::SendResult World::send(const mb::JournalPrintout& row, std::string_view bytes) {
    // Under the seeded scheduler another lane may go first as the bytes go, and after the printer acted
    // (before its outcome is recorded).
    if (lanes) lanes->yield();
    const mb::SendResult r = send_now(row, bytes);
    if (lanes) lanes->yield();
    return r;
}

mb::SendResult World::send_now(const mb::JournalPrintout& row, std::string_view bytes) {
    sending_order = row.order_id;
    if (before_next_send) {
        auto f = std::move(before_next_send);
        before_next_send = nullptr;
        f();
    }
    if (auto hook = before_send_to.find(row.printer_key); hook != before_send_to.end()) {
        auto f = std::move(hook->second);
        before_send_to.erase(hook);
        f();
    }
    if (!claims_sent.insert({row.claimant, row.id, row.attempts}).second) sent_twice = true;
    Sheet s;
    s.printer = row.printer_key;
    s.order = row.order_id;
    s.row = row.id;
    s.attempt = row.attempts;
    const std::string b(bytes);
    // Which printout the sheet is, read off the paper rather than the journal: a ticket says so, and its
    // dishes say whose it is.
    s.slot = b.find("KITCHEN TICKET") == std::string::npos ? "receipt"
             : b.find("Jollof Rice") != std::string::npos  ? "ticket:kitchen"
                                                            : "ticket:bar";
    s.reprint = b.rfind(mb::reprint_banner(), 0) == 0;
    s.question = b.find("REPRINT?") != std::string::npos;
    s.late = b.find("LATE\n") != std::string::npos;
    // The banner's line is broken at spaces to the paper: read as one.
    std::string flat = b;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    s.failover = flat.find("did not take this ticket") != std::string::npos;
    for (std::size_t at = b.find("REPRINT\n"); at != std::string::npos; at = b.find("REPRINT\n", at + 1)) ++s.banners;
    for (const auto& [seen, name] : {std::pair{s.reprint, "REPRINT"}, std::pair{s.question, "REPRINT?"},
                                     std::pair{s.late, "LATE"}, std::pair{s.failover, "FOR"}})
        if (seen) ++reached()[std::string("mark ") + name];
    if (printers[row.printer_key] != PrinterMode::takes) ++reached()[mode_name(printers[row.printer_key])];
    // A printer that takes a job prints what it held first.
    if (printers[row.printer_key] == PrinterMode::takes) {
        for (Sheet& h : held[row.printer_key]) paper.push_back(std::move(h));
        held.erase(row.printer_key);
    }
    if (!direct.count(row.printer_key)) {
        // A print queue: the program's own job follower, asking the world's scheduler.
        static_cast<SimScheduler&>(*scheduler).next = s;
        return mb::SendResult::of(
            [&] { mb::follow_print_job(*scheduler, row.printer_key, bytes, SPOOL_LIMIT); });
    }
    // A printer reached directly.
    switch (printers[row.printer_key]) {
    case PrinterMode::confirms_late:
        held[row.printer_key].push_back(s);
        return {mb::SendResult::may_have_printed,
                "the printer did not confirm the printout within 10 s; it may still print it", ""};
    case PrinterMode::takes: paper.push_back(s); return {};
    case PrinterMode::refuses: return {mb::SendResult::not_sent, "Connection refused", ""};
    case PrinterMode::paper_out:
        return {mb::SendResult::not_sent, "the printer reports paper out — load a new paper roll",
                "paper out — load a new paper roll"};
    case PrinterMode::runs_out:
        s.whole = false;
        paper.push_back(s);
        return {mb::SendResult::may_have_printed,
                "the printer reports paper out — load a new paper roll during the printout; what it still held was "
                "cleared, so only part of it may have printed",
                "paper out — load a new paper roll"};
    case PrinterMode::loses:  // a printer reached directly has no queue to lose it in: the line is cut
    case PrinterMode::resets:
        // Cut off mid-job: part of a sheet, which may be taken for the whole.
        s.whole = false;
        paper.push_back(s);
        return {mb::SendResult::may_have_printed,
                "Printer " + row.printer_key + " write failed: Connection reset by peer; it may have printed", ""};
    case PrinterMode::resets_after:
        // The whole printout, then a reset as the printer closes.
        paper.push_back(s);
        return {mb::SendResult::may_have_printed,
                "Printer " + row.printer_key + " reset the connection after the whole printout was sent; it may have printed",
                ""};
    }
    return {};
}

std::optional<bool> World::job_fate(const std::string& job) {
    // The program's own settling of a job an earlier run left, asked of the scheduler.
    return mb::settle_print_job(*scheduler, job);
}

// ---- Agent ----

Agent::Agent(World& world, const std::filesystem::path& journal, std::string claimant,
             const std::function<void(mb::Journal&)>& opened, SeededLanes* lanes)
    : world_(world), claimant_(std::move(claimant)), backend_(backend_of(world)), lanes_(lanes) {
    make(journal, opened);
}

namespace {
// A till cut off from the backend: its requests time out, whatever the backend would say.
mb::BackendAnswerer unless_cut(mb::BackendAnswerer answer, std::function<bool()> cut) {
    return [answer = std::move(answer), cut = std::move(cut)](const std::string& path) {
        if (cut()) throw mb::BackendError("Backend request failed: Operation timed out", true);
        return answer(path);
    };
}
mb::BackendWriter unless_cut(mb::BackendWriter write, std::function<bool()> cut) {
    return [write = std::move(write), cut = std::move(cut)](const std::string& method, const std::string& path,
                                                           const Json& body, const std::string& prefer) {
        if (cut()) throw mb::BackendError("Backend request failed: Operation timed out", true);
        return write(method, path, body, prefer);
    };
}
}  // namespace

Agent::Agent(World& world, const std::filesystem::path& journal, std::string claimant, std::function<mb::Steady()> clock,
             std::function<bool()> cut)
    : world_(world), claimant_(std::move(claimant)), backend_(unless_cut(backend_of(world), cut)), lanes_(nullptr) {
    lease_sb_ = std::make_unique<mb::BackendClient>(unless_cut(backend_of(world), cut), unless_cut(writer_of(world), cut));
    claims_sb_ = std::make_unique<mb::BackendClient>(unless_cut(backend_of(world), cut), unless_cut(writer_of(world), cut));
    gate_ = std::make_unique<mb::StandbyGate>(*lease_sb_, *claims_sb_, sim_target(), claimant_, std::chrono::seconds(10),
                                              [this](const std::string& line, const std::string&) { world_.lines.push_back(line); });
    gate_->lease().set_clock(std::move(clock));
    began_ = world.backend_now();
    make(journal, {});
}

void Agent::make(const std::filesystem::path& journal, const std::function<void(mb::Journal&)>& opened) {
    mb::ListeningParts p;
    p.journal = journal;
    p.journal_options.durable = false;  // only the process dies here, never the disk
    p.opened = opened;
    p.hooks = hooks_for(world_);
    if (gate_) {
        // As the program's listener sends under the lease, and prints nothing before it holds it.
        // Rows of two journals share ids: the world tells their sends apart by the journal.
        p.hooks.send = [this, name = journal.filename().string()](const mb::JournalPrintout& row, std::string_view bytes) {
            return gate_->send(row, [&] {
                mb::JournalPrintout sent = row;
                sent.claimant = name;
                return world_.send(sent, bytes);
            });
        };
        p.hooks.may_print = [this] { return lease_ready_ && gate_->held(); };
    }
    // The program's lanes under the seeded scheduler, or the same steps taken by the caller.
    p.owner.mode = lanes_ ? mb::PrintoutOwner::Mode::listener : mb::PrintoutOwner::Mode::stepped;
    p.owner.runner = lanes_;
    p.owner.clock = &world_.clock;
    p.owner.claimant = claimant_;
    p.watch.clock = &world_.clock;
    p.settings = [this] { return world_.settings(); };
    p.emit = [this](const std::string& line, const std::string&) { world_.lines.push_back(line); };
    p.plan = [this](Json& order) { return plan(order, false); };
    world_.alive.insert(claimant_);
    listening_ = std::make_unique<mb::Listening>(std::move(p));
}

Agent::~Agent() {
    world_.alive.erase(claimant_);
    // The process ends: its threads do nothing more.
    if (lanes_) lanes_->kill();
    listening_.reset();
}

bool Agent::handing_back() const {
    return listening_->watch() && !listening_->watch()->held_back().empty();
}

mb::BillPlan Agent::plan(const Json& order, bool asked) {
    return plan_order(world_, order, asked, owner().first_paper(order["id"].get<std::string>()));
}

void Agent::open() {
    // As the program's listener starts: the lock, the journal, what the last run left.
    if (!listening_->open()) throw std::runtime_error("the simulated agent cannot listen: " + world_.lines.back());
}

bool Agent::take_lease() {
    if (lease_ready_) return gate_->held();
    try {
        const mb::PrintLease::State st = gate_->lease().acquire();
        if (!st.mine) {
            stood_by_ = stood_by_ || !st.holder.empty();
            return false;
        }
    } catch (const mb::BackendError&) {
        return false;
    }
    // As the program takes it: what the journal owes is judged by the claims before anything goes, and so
    // is every bill from before this moment.
    cutoff_ = gate_->reads_from(stood_by_ ? world_.backend_now() - 60s : began_ - 2s, world_.backend_now(),
                                world_.settings().catch_up, std::chrono::seconds(10));
    gate_->judge_leftovers(journal(), world_.clock.wall());
    listening_->judge_before(world_.backend_now(), [this](mb::BillPlan& plan) { gate_->judge(plan, world_.clock.wall()); });
    lease_ready_ = true;
    return true;
}

void Agent::renew_lease() {
    if (!lease_ready_) return;
    try {
        gate_->lease().acquire();
    } catch (const mb::BackendError&) {
    }
}

void Agent::release_lease() {
    if (gate_ && gate_->held()) gate_->lease().release();
}

bool Agent::holds_lease() const { return gate_ && lease_ready_ && gate_->held(); }

void Agent::poll() {
    // Under the standby nothing is taken on before the lease is held.
    if (gate_ && !holds_lease()) return;
    mb::BackendBills source(backend_, sim_target(), &world_.clock);
    if (!listening_->connected()) {
        try {
            // As the program's: bills from just before the run began print, and a takeover reads its start
            // from a minute before it took the lease.
            listening_->connect(cutoff_.value_or(world_.backend_now() - 2s), source);
        } catch (const mb::BackendError&) {
            return;  // not connected yet: the next poll tries again
        }
    }
    try {
        listening_->poll(source, {});
    } catch (const std::exception& e) {
        world_.lines.push_back(std::string("⚠️ Poll error: ") + e.what());
    }
}

bool Agent::step_all() {
    if (lanes_) {
        bool died = false;
        if (!lanes_->run_until_quiet(died)) world_.lanes_spun = true;
        if (lanes_->strayed()) world_.lanes_strayed = true;
        if (died) throw Crash{};
        return false;
    }
    if (!connected()) return false;
    bool any = false;
    for (const std::string& key : owner().printers_with_work()) {
        try {
            any = owner().step(key) || any;
        } catch (const mb::JournalError&) {
        }
    }
    return any;
}

// ---- Sim ----

// The journal in memory's file system where there is one: thousands of sequences each make one.
Sim::Sim(std::optional<std::uint64_t> lanes_seed)
    : lanes_seed_(lanes_seed), dir_("/dev/shm"), journal_path_(dir_ / "journal.db") {}
Sim::~Sim() {
    let_in_flight_go();
    drop_agent();
}

void Sim::drop_agent() {
    agent.reset();
    world.lanes = nullptr;
    if (lanes_ && lanes_->overtaken() > 0) reached()["a lane's thread overtaken by another"] += lanes_->overtaken();
    lanes_.reset();
}

struct Sim::InFlight {
    std::mutex mu;
    std::condition_variable cv;
    bool at_printer = false, done = false, go = false;
    std::thread desk;
};

template <class F>
void Sim::agent_does(F&& f) {
    if (!agent) return;
    // A second process held at its printer goes on once the agent's action is through, however it ends.
    struct Go {
        Sim& s;
        ~Go() { s.let_in_flight_go(); }
    } go{*this};
    try {
        f();
    } catch (const Crash&) {
        drop_agent();
    }
}

void Sim::let_in_flight_go() {
    if (!in_flight_ || !in_flight_->desk.joinable()) return;
    {
        std::lock_guard lk(in_flight_->mu);
        in_flight_->go = true;
    }
    in_flight_->cv.notify_all();
    in_flight_->desk.join();
    in_flight_.reset();
}

void Sim::in_flight_at_next_transaction(int pick) {
    if (!agent || (in_flight_ && in_flight_->desk.joinable())) return;
    in_flight_ = std::make_shared<InFlight>();
    arm_in_flight(pick, 20);
}

void Sim::arm_in_flight(int pick, int tries) {
    agent->journal().before_transaction = [this, pick, tries] {
        std::shared_ptr<InFlight> f = in_flight_;
        if (!f || f->desk.joinable()) return;
        {
            // Not before there is a printout that Retry now can take: wait for a later transaction.
            mb::Journal::Options jo;
            jo.durable = false;
            if (mb::Journal::attach(journal_path_, jo)->recent_printouts(50, true).empty()) {
                if (tries > 0 && agent) arm_in_flight(pick, tries - 1);
                return;
            }
        }
        ++reached()["Retry now in flight at the agent's claim"];
        const bool hold = !world.before_next_send;
        if (hold)
            world.before_next_send = [f] {
                std::unique_lock lk(f->mu);
                f->at_printer = true;
                f->cv.notify_all();
                f->cv.wait(lk, [&] { return f->go; });
            };
        f->desk = std::thread([this, f, pick, hold] {
            desk_retry_now(pick);
            std::lock_guard lk(f->mu);
            // It did not reach a printer: the hold is not left for the agent's own send.
            if (hold && !f->at_printer) world.before_next_send = nullptr;
            f->done = true;
            f->cv.notify_all();
        });
        std::unique_lock lk(f->mu);
        f->cv.wait(lk, [&] { return f->at_printer || f->done; });
    };
}

void Sim::start() {
    if (agent) return;
    ++starts_;
    if (lanes_seed_) {
        lanes_ = std::make_unique<SeededLanes>(world.clock, *lanes_seed_ + static_cast<std::uint64_t>(starts_));
        world.lanes = lanes_.get();
    }
    // The crash is armed from any thread of the process: the journal's commits are one at a time.
    agent = std::make_unique<Agent>(
        world, journal_path_, "sim:" + std::to_string(starts_),
        [this](mb::Journal& j) {
            j.before_commit = [this, &j] {
                if (crash_at > 0 && --crash_at == 0) {
                    ++reached()["crash at a commit"];
                    j.sever();
                    throw Crash{};
                }
            };
        },
        lanes_.get());
    agent_does([&] {
        agent->open();
        agent->poll();
    });
}

void Sim::crash() {
    if (!agent) return;
    if (lanes_) lanes_->kill();
    agent->journal().sever();
    drop_agent();
}

std::string Sim::settle(bool kitchen, bool bar) {
    SimBill b;
    b.id = "S" + std::to_string(++bill_seq_);
    b.at = world.till_now();
    b.stamp = mb::iso8601_utc(b.at);
    b.kitchen = kitchen;
    b.bar = bar;
    // Remembers whether the bill was settled while no connected agent was there to see it.
    b.while_off = !agent || !agent->connected();
    world.bills.push_back(b);
    return b.id;
}

void Sim::send_again(const std::string& id) {
    auto it = std::find_if(world.bills.rbegin(), world.bills.rend(), [&](const SimBill& b) { return b.id == id; });
    if (it == world.bills.rend()) return;
    advance(1ms);
    // Copied before push_back() below, which may move the stored bills and leave `it` invalid.
    SimBill b = *it;
    b.at = world.till_now();
    // A stamp the order never had: the point-of-sale writes a new one.
    if (b.at <= it->at) b.at = it->at + 1ms;
    b.stamp = mb::iso8601_utc(b.at);
    b.while_off = !agent || !agent->connected();
    b.excused = false;
    world.bills.push_back(b);
}

// Gives n bills the same instant, so only their ids can order them. Every second one, beginning
// with the first, also has a kitchen ticket.
void Sim::settle_many_with_one_stamp(int n) {
    const mb::UtcTime at = world.till_now();
    for (int i = 0; i < n; ++i) {
        SimBill b;
        char id[16];
        // Padded with zeros so that text order follows the numbers: "T0009" comes before "T0010",
        // where "T9" would come after "T10".
        std::snprintf(id, sizeof id, "T%04d", ++bill_seq_);
        b.id = id;
        b.at = at;
        b.stamp = mb::iso8601_utc(at);
        b.kitchen = i % 2 == 0;
        b.while_off = !agent || !agent->connected();
        world.bills.push_back(b);
    }
}

// Moves the steady, wall and server clocks by the same amount, so they keep their distances;
// wall_step() moves the wall clock alone, as when a computer's time is corrected.
void Sim::advance(std::chrono::milliseconds d) {
    world.clock.steady_now += d;
    world.clock.wall_now += std::chrono::duration_cast<std::chrono::microseconds>(d);
    world.server_now += std::chrono::duration_cast<std::chrono::microseconds>(d);
}

void Sim::wall_step(std::chrono::milliseconds d) {
    world.clock.wall_now += std::chrono::duration_cast<std::chrono::microseconds>(d);
}

void Sim::poll() {
    agent_does([&] { agent->poll(); });
}

void Sim::step() {
    agent_does([&] {
        // The bound of 200 passes keeps a printer that always reports work from holding the
        // simulation here for good.
        for (int i = 0; i < 200 && agent->step_all(); ++i) {
        }
    });
}

void Sim::agent_step(const std::string& printer) {
    // The lanes take their own turns.
    if (lanes_) return step();
    agent_does([&] { agent->owner().step(printer); });
}

void Sim::run(std::chrono::milliseconds d, std::chrono::milliseconds tick) {
    // The agent's loop: a poll each second (poll_seconds 1), the printers between.
    auto since_poll = 1000ms;
    // The first tick polls at once, because since_poll starts full. With d of 3 s and a tick of
    // 250 ms there are 12 ticks, and polls fall on ticks 1, 5 and 9. Ticks aren't shortened at the
    // end: 10 s in ticks of 3 s takes 12 s.
    for (auto spent = 0ms; spent < d; spent += tick) {
        advance(tick);
        since_poll += tick;
        if (since_poll >= 1000ms) {
            poll();
            since_poll = 0ms;
        }
        step();
    }
}

void Sim::retry_now(int pick) {
    agent_does([&] {
        const auto rows = agent->journal().recent_printouts(50, true);
        if (rows.empty()) return;
        // The remainder turns whatever number was picked into a valid row: 7 with three rows takes
        // index 1. Zero rows would mean dividing by zero, hence the return above.
        agent->owner().retry_now({rows[static_cast<std::size_t>(pick) % rows.size()].id});
    });
}

void Sim::reprint(int pick) {
    agent_does([&] {
        std::vector<mb::JournalPrintout> printed;
        // Filtered before the pick, so the chosen row is one that was printed.
        for (const auto& p : agent->journal().recent_printouts(50))
            if (p.state == mb::PrintoutState::printed) printed.push_back(p);
        if (printed.empty()) return;
        agent->owner().reprint(printed[static_cast<std::size_t>(pick) % printed.size()].id);
    });
}

void Sim::reprint_order(const std::string& id) {
    agent_does([&] {
        for (const Json& row : world.rows())
            if (row["id"] == id) {
                try {
                    agent->owner().submit(agent->plan(row, true));
                } catch (const std::exception&) {
                    // The operator sees it failed and may try again.
                }
            }
    });
}

namespace {
// Another process's desk (the window's action, --reprint) as the program makes one: its own connection
// to the journal, no lock, its owner sending on the caller's thread.
std::unique_ptr<mb::Listening> desk_of(World& world, const std::filesystem::path& journal, const std::string& claimant,
                                       const std::function<void(mb::Journal&)>& opened = {}) {
    mb::ListeningParts p;
    p.journal = journal;
    p.journal_options.durable = false;
    p.opened = opened;
    p.hooks = hooks_for(world);
    p.owner.mode = mb::PrintoutOwner::Mode::desk;
    p.owner.clock = &world.clock;
    p.owner.claimant = claimant;
    p.settings = [&world] { return world.settings(); };
    p.emit = [&world](const std::string& line, const std::string&) { world.lines.push_back(line); };
    auto desk = std::make_unique<mb::Listening>(std::move(p));
    desk->attach();
    return desk;
}
}  // namespace

void Sim::desk_reprint(const std::string& id, int crash_after_commits) {
    // Another process (--reprint) with its own connection: it runs, then it is gone.
    // Each process claims under a name of its own, as the program's pid and nonce make it.
    static int desks = 0;
    const std::string claimant = "desk:" + std::to_string(++desks) + ":" + id;
    const SeededLanes::NoYield another_process;
    int budget = crash_after_commits;
    world.alive.insert(claimant);
    {
        auto desk = desk_of(world, journal_path_, claimant, [&budget](mb::Journal& j) {
            j.before_commit = [&budget, &j] {
                if (budget > 0 && --budget == 0) {
                    j.sever();
                    throw Crash{};
                }
            };
        });
        try {
            for (const Json& row : world.rows())
                if (row["id"] == id) desk->owner().submit(plan_order(world, row, true, desk->owner().first_paper(id)));
        } catch (const Crash&) {
        } catch (const std::exception&) {
        }
    }
    world.alive.erase(claimant);
}

void Sim::desk_retry_now(int pick) {
    static int desks = 0;
    const std::string claimant = "desk:retry:" + std::to_string(++desks) + ":" + std::to_string(pick);
    const SeededLanes::NoYield another_process;
    world.alive.insert(claimant);
    {
        auto desk = desk_of(world, journal_path_, claimant);
        const auto rows = desk->journal().recent_printouts(50, true);
        try {
            if (!rows.empty()) desk->owner().retry_now({rows[static_cast<std::size_t>(pick) % rows.size()].id});
        } catch (const std::exception&) {
        }
    }
    world.alive.erase(claimant);
}

namespace {
std::string bill_of(const World& w, int pick) {
    return w.bills.empty() ? std::string() : w.bills[static_cast<std::size_t>(pick) % w.bills.size()].id;
}
}  // namespace

void Sim::during_next_send(int what, int pick) {
    world.before_next_send = [this, what, pick] {
        ++reached()[what == 0 ? "Retry now during a send" : "reprint during a send"];
        if (what == 0) desk_retry_now(pick);
        else desk_reprint(world.sending_order);
    };
}

void Sim::before_next_transaction(int what, int pick) {
    if (!agent) return;
    agent->journal().before_transaction = [this, what, pick] {
        ++reached()[what == 0 ? "Retry now between two steps" : "reprint between two steps"];
        if (what == 0) desk_retry_now(pick);
        else if (const std::string id = bill_of(world, pick); !id.empty()) desk_reprint(id);
    };
}

void Sim::tidy(bool month_ahead) {
    if (!agent) return;
    ++reached()[month_ahead ? "tidy with the clock a month ahead" : "tidy"];
    const auto month = std::chrono::milliseconds(std::chrono::hours(24 * 31));
    if (month_ahead) wall_step(month);
    agent_does([&] { agent->owner().prune_now(); });
    if (month_ahead) wall_step(-month);
}

bool Sim::second_listener_refused() const {
    if (!agent) return true;
    ++reached()["a second listener refused"];
    try {
        mb::lock_listener(journal_path_);
    } catch (const mb::AlreadyListening&) {
        return true;
    }
    return false;
}

void Sim::spooler_settles(bool prints) {
    for (auto& [job, sheet] : world.limbo) {
        World::QueuedJob& j = world.jobs[job];
        if (prints) {
            world.paper.push_back(sheet);
            j.state = mb::JobLook::State::completed;
        } else {
            j.state = mb::JobLook::State::cancelled;
        }
    }
    world.limbo.clear();
    // What a printer held comes out, whatever its queue does.
    for (auto& [printer, sheets] : world.held)
        for (Sheet& h : sheets) world.paper.push_back(std::move(h));
    world.held.clear();
}

void Sim::heal() {
    crash_at = 0;
    for (auto& [key, mode] : world.printers) mode = PrinterMode::takes;
    world.backend_faults = 0;
    world.read_faults = 0;
    world.till_ahead = 0ms;
    spooler_settles(true);
    if (!agent) start();
    for (int round = 0; round < 300; ++round) {
        run(10s, 2s);
        if (!agent) start();
        bool quiet = false;
        agent_does([&] {
            // The operator answers the lines that ask for Retry now.
            std::vector<std::int64_t> ended;
            for (const auto& p : agent->journal().recent_printouts(500, true))
                if (mb::life_of(p) == mb::Life::tries_over) ended.push_back(p.id);
            if (!ended.empty()) agent->owner().retry_now(ended);
            quiet = ended.empty() && agent->owner().printers_with_work().empty() && !agent->handing_back();
        });
        if (quiet) break;
    }
}

std::vector<Sheet> World::copies(const std::string& order, const std::string& slot) const {
    std::vector<Sheet> out;
    for (const Sheet& s : paper)
        if (s.whole && s.order == order && s.slot == slot) out.push_back(s);
    return out;
}

void World::judge_paper(const std::function<bool(const SimBill&)>& needed, std::vector<std::string>& out) const {
    std::map<std::string, SimBill> orders;
    for (const SimBill& b : bills) orders[b.id] = b;
    for (const auto& [id, b] : orders) {
        std::vector<std::string> slots = {"receipt"};
        if (b.kitchen) slots.push_back("ticket:kitchen");
        if (b.bar) slots.push_back("ticket:bar");
        for (const std::string& slot : slots) {
            const auto c = copies(id, slot);
            if (needed(b) && c.empty()) out.push_back("Order #" + id + ": " + slot + " never reached paper");
            // A part of a sheet may be taken for the whole: it counts as paper that came out.
            const auto unmarked = std::count_if(paper.begin(), paper.end(), [&](const Sheet& s) {
                return s.order == id && s.slot == slot && s.unmarked();
            });
            if (unmarked > 1)
                out.push_back("Order #" + id + ": " + slot + " came out " + std::to_string(unmarked) + " times unmarked");
            for (const Sheet& s : c)
                if (s.failover && (slot == "receipt" || s.printer != "front"))
                    out.push_back("Order #" + id + ": a failover banner on " + slot + " printed on " + s.printer);
        }
    }
}

std::vector<std::string> Sim::problems() const {
    std::vector<std::string> out;
    if (world.sent_twice) out.push_back("a claim went to a printer twice");
    if (world.lanes_spun) out.push_back("the lanes' threads never went quiet");
    if (world.lanes_strayed) out.push_back("a lane's thread ended on an exception the program does not catch");
    // A bill the agent said it would not print (too old to catch up, or its tries over), with its line, is
    // no loss; one it passed over without a word is.
    std::set<std::pair<std::string, std::string>> given_up;
    {
        mb::Journal::Options jo;
        jo.durable = false;
        auto j = mb::Journal::attach(journal_path_, jo);
        for (const SimBill& b : world.bills)
            if (const auto known = j->bill(b.id); known && known->state == mb::BillState::given_up)
                given_up.insert({known->order_id, known->stamp});
    }
    // An order's latest stamp stands for it: an earlier one sent again before the agent saw it needs no paper
    // of its own.
    world.judge_paper([&](const SimBill& b) { return !given_up.count({b.id, b.stamp}); }, out);
    return out;
}

// ---- TwoTills ----

TwoTills::TwoTills() : dir_("/dev/shm") {
    for (int i = 0; i < 2; ++i) tills_[i].journal = dir_ / ("till" + std::to_string(i) + ".db");
    start(0);
    start(1);
    // One of them prints before the first bill: a bill settled before any agent listened is not caught up.
    run(1000ms);
}

TwoTills::~TwoTills() {
    for (Till& t : tills_) t.agent.reset();
}

void TwoTills::start(int i) {
    Till& t = tills_[i];
    if (t.agent) return;
    ++t.starts;
    const std::string claimant = "till" + std::to_string(i) + ":" + std::to_string(t.starts);
    t.agent = std::make_unique<Agent>(
        world, t.journal, claimant, [this, i] { return world.clock.steady_now - tills_[i].lag; },
        [this, i] { return tills_[i].cut > 0ms; });
    t.since_renew = 0ms;
    t.paused = 0ms;
    t.agent->open();
}

void TwoTills::crash(int i) {
    Till& t = tills_[i];
    if (!t.agent) return;
    t.agent->journal().sever();
    t.agent.reset();
}

void TwoTills::stop(int i) {
    Till& t = tills_[i];
    if (!t.agent) return;
    // As the program stops: the lease let go at once, so the other need not wait out its term.
    if (t.agent->holds_lease()) {
        ++reached()["a till stopped, its lease let go"];
        t.agent->release_lease();
    }
    t.agent.reset();
}

void TwoTills::lag(int i, std::chrono::milliseconds lag) {
    tills_[i].lag += lag;
    if (lag > 1500ms) ++reached()["a till's clock stepped back by more than the lease's margin"];
}

void TwoTills::cut_off(int i, std::chrono::milliseconds d) {
    tills_[i].cut = d;
    ++reached()["a till cut off from the backend"];
}

void TwoTills::pause(int i, std::chrono::milliseconds d) {
    if (!tills_[i].agent) return;
    tills_[i].paused = d;
    ++reached()["a till paused"];
}

std::string TwoTills::settle(bool kitchen, bool bar) {
    SimBill b;
    b.id = "S" + std::to_string(++bill_seq_);
    b.at = world.till_now();
    b.stamp = mb::iso8601_utc(b.at);
    b.kitchen = kitchen;
    b.bar = bar;
    world.bills.push_back(b);
    return b.id;
}

void TwoTills::tick(int i, std::chrono::milliseconds d, bool poll) {
    Till& t = tills_[i];
    if (!t.agent) return;
    if (t.paused > 0ms) {
        t.paused -= d;
        return;
    }
    Agent& a = *t.agent;
    // The cut ends after this tick's requests.
    struct Heal {
        Till& t;
        std::chrono::milliseconds d;
        ~Heal() { t.cut = std::max(0ms, t.cut - d); }
    } heal{t, d};
    try {
        if (!a.holds_lease()) {
            // A run whose lease ran out starts again, and stands by until it holds it again.
            if (a.connected()) {
                ++reached()["a till's run that lost the lease started again"];
                t.agent.reset();
                start(i);
            }
            if (!t.agent->take_lease()) return;
            t.since_renew = 0ms;
        }
        t.since_renew += d;
        if (t.since_renew >= 3000ms) {
            t.agent->renew_lease();
            t.since_renew = 0ms;
        }
        if (poll) t.agent->poll();
        for (int k = 0; k < 200 && t.agent->step_all(); ++k) {
        }
    } catch (const Crash&) {
        crash(i);
    }
}

void TwoTills::run(std::chrono::milliseconds d) {
    const auto step = 500ms;
    for (auto spent = 0ms; spent < d; spent += step) {
        world.clock.steady_now += step;
        world.clock.wall_now += std::chrono::duration_cast<std::chrono::microseconds>(step);
        world.server_now += std::chrono::duration_cast<std::chrono::microseconds>(step);
        const bool poll = (spent / step) % 2 == 0;
        // Either till may go first at a tick.
        const int first = static_cast<int>((world.server_now.time_since_epoch().count() / 500000) % 2);
        tick(first, step, poll);
        tick(1 - first, step, poll);
    }
}

void TwoTills::heal() {
    for (auto& [key, mode] : world.printers) mode = PrinterMode::takes;
    world.backend_faults = 0;
    world.read_faults = 0;
    for (int i = 0; i < 2; ++i) {
        tills_[i].paused = 0ms;
        tills_[i].cut = 0ms;
        start(i);
    }
    for (auto& [printer, sheets] : world.held)
        for (Sheet& h : sheets) world.paper.push_back(std::move(h));
    world.held.clear();
    for (int round = 0; round < 300; ++round) {
        run(10s);
        // The operator answers the lines that ask for Retry now, on the till that prints.
        // What a till that stands by still owes is the other's to print (it judges it by the claims).
        bool quiet = holder_agent() != nullptr;
        for (Till& t : tills_) {
            if (!t.agent || !t.agent->holds_lease()) continue;
            std::vector<std::int64_t> ended;
            for (const auto& p : t.agent->journal().recent_printouts(500, true))
                if (mb::life_of(p) == mb::Life::tries_over) ended.push_back(p.id);
            if (!ended.empty()) t.agent->owner().retry_now(ended);
            if (!ended.empty() || !t.agent->owner().printers_with_work().empty() || t.agent->handing_back()) quiet = false;
        }
        if (quiet && round > 0) break;
    }
}

Agent* TwoTills::holder_agent() const {
    for (const Till& t : tills_)
        if (t.agent && t.agent->holds_lease()) return t.agent.get();
    return nullptr;
}

int TwoTills::holder() const {
    for (int i = 0; i < 2; ++i)
        if (tills_[i].agent && tills_[i].agent->holds_lease()) return i;
    return 0;
}

std::vector<std::string> TwoTills::problems() const {
    std::vector<std::string> out;
    if (world.sent_twice) out.push_back("a claim went to a printer twice");
    world.judge_paper([](const SimBill&) { return true; }, out);
    return out;
}

}  // namespace mbtest::sim
