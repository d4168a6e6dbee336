/*
 * Runs the vendor, staff and menu routing lookups against a local test server and checks both what
 * they return and how many requests they cost. The fixture starts each test with a freshly loaded
 * set of tables and a client pointed at that server. Tests then make a table fail with a chosen
 * HTTP status to separate the lookups that carry on with less data from those that pass the error
 * to the caller. Request counters are cumulative, so a test that measures a second step resets
 * them first.
 */
#include <gtest/gtest.h>

#include "backend/lookups.hpp"
#include "postgrest_server.hpp"

using mb::Json;

namespace {

class Lookups : public ::testing::Test {
protected:
    // Declared before the client, so it is destroyed after it and the client never outlives the
    // server it talks to.
    mbtest::PostgrestServer server;
    std::unique_ptr<mb::BackendClient> sb;
    std::vector<std::string> warnings;

    void SetUp() override {
        // The rows are picked for their edge cases. V2 has null settings, V3 has settings that are
        // a string, and V4 has a bank account but no vendor row. Staff 44 and item 12 have numeric
        // ids, while the last categories have null and empty ids that must not be joined to items
        // whose category is null or empty.
        server.load(Json::parse(R"({
          "vendors": [
            {"id": "V1", "business_name": "Demo", "address": "1 Road", "contact_info": "080", "whatsapp_number": null,
             "bill_settings": {"show_barcode": true, "custom_key": 7}, "business_logo": ""},
            {"id": "V2", "business_name": "Plain", "address": null, "contact_info": null, "whatsapp_number": null,
             "bill_settings": null, "business_logo": null},
            {"id": "V3", "business_name": "Odd", "address": null, "contact_info": null, "whatsapp_number": null,
             "bill_settings": "classic", "business_logo": null}],
          "vendor_bank_accounts": [
            {"vendor_id": "V1", "is_primary": false, "bank_name": "Old", "account_number": "1", "account_name": "A"},
            {"vendor_id": "V1", "is_primary": true, "bank_name": "GTB", "account_number": "2", "account_name": "B"},
            {"vendor_id": "V4", "is_primary": true, "bank_name": "Zen", "account_number": "3", "account_name": "C"}],
          "vendor_staff": [
            {"id": "s1", "vendor_id": "V1", "name": "Ada", "username": "ada1"},
            {"id": "s2", "vendor_id": "V1", "name": "", "username": "bola"},
            {"id": "s3", "vendor_id": "V9", "name": "Chi", "username": null},
            {"id": 44, "vendor_id": "V1", "name": "Numeric", "username": null}],
          "main_menu_categories": [
            {"id": "m1", "vendor_id": "V1", "name": "Kitchen", "sort_order": 2},
            {"id": "m2", "vendor_id": "V1", "name": "", "sort_order": 1},
            {"id": "m3", "vendor_id": "V1", "name": "Bar", "sort_order": 3},
            {"id": "mX", "vendor_id": "V2", "name": "Other", "sort_order": 1}],
          "menu_categories": [
            {"id": "c1", "vendor_id": "V1", "main_category_id": "m1"},
            {"id": "c2", "vendor_id": "V1", "main_category_id": "m3"},
            {"id": "c3", "vendor_id": "V1", "main_category_id": null},
            {"id": "c4", "vendor_id": "V1", "main_category_id": 0},
            {"id": "c5", "vendor_id": "V1", "main_category_id": false},
            {"id": null, "vendor_id": "V1", "main_category_id": "m1"},
            {"id": "", "vendor_id": "V1", "main_category_id": "m3"}],
          "menu_items": [
            {"id": "i1", "vendor_id": "V1", "category_id": "c1"},
            {"id": "i2", "vendor_id": "V1", "category_id": "c2"},
            {"id": "i3", "vendor_id": "V1", "category_id": "c3"},
            {"id": "i4", "vendor_id": "V1", "category_id": "gone"},
            {"id": 12, "vendor_id": "V1", "category_id": "c1"},
            {"id": "i5", "vendor_id": "V1", "category_id": "c4"},
            {"id": "i6", "vendor_id": "V1", "category_id": "c5"},
            {"id": "i7", "vendor_id": "V1", "category_id": null},
            {"id": "i8", "vendor_id": "V1", "category_id": ""}]
        })"));
        sb = std::make_unique<mb::BackendClient>(server.url(), server.apikey());
    }

    // Warnings pile up in the fixture across calls, so a test that calls this twice clears them in
    // between.
    mb::RoutingMaps maps(const std::string& vendor) {
        return mb::fetch_routing_maps(*sb, vendor, [this](const std::string& w) { warnings.push_back(w); });
    }
};

TEST_F(Lookups, VendorBundleOverlaysBillSettings) {
    auto b = mb::fetch_vendor_bundle(*sb, "V1");
    EXPECT_EQ(b.vendor["business_name"], "Demo");
    // The vendor's settings are laid over the defaults key by key: show_barcode replaces or adds
    // its value, custom_key survives although it is not a column of the table, and all other
    // defaults stay.
    Json expected = mb::DEFAULT_BILL_SETTINGS();
    expected["show_barcode"] = true;
    expected["custom_key"] = 7;
    EXPECT_EQ(b.bill_settings, expected);
    ASSERT_TRUE(b.bank);
    // The account named Old comes first in the table but is not primary, so GTB proves the choice
    // goes by is_primary and not by row order. The exact comparison also proves that vendor_id and
    // is_primary are left out of the result.
    EXPECT_EQ(*b.bank, Json::parse(R"({"bank_name": "GTB", "account_number": "2", "account_name": "B"})"));
    EXPECT_EQ(server.request_count("vendors"), 1u);
    EXPECT_EQ(server.request_count("vendor_bank_accounts"), 1u);
    // Every column a printout reads, the logo address included.
    EXPECT_EQ(server.request_params("vendors").at(0).at("select"),
              "id,business_name,address,contact_info,whatsapp_number,bill_settings,business_logo");
    EXPECT_TRUE(b.vendor.contains("business_logo"));
}

TEST_F(Lookups, VendorWithoutRowOrSettings) {
    // V4 has no vendor row, which gives an empty object and default settings instead of an error.
    // Its bank account is still found, so that lookup does not depend on the vendor row.
    auto none = mb::fetch_vendor_bundle(*sb, "V4");
    EXPECT_EQ(none.vendor, Json::object());
    EXPECT_EQ(none.bill_settings, mb::DEFAULT_BILL_SETTINGS());
    ASSERT_TRUE(none.bank);
    EXPECT_EQ((*none.bank)["bank_name"], "Zen");
    auto plain = mb::fetch_vendor_bundle(*sb, "V2");
    EXPECT_EQ(plain.bill_settings, mb::DEFAULT_BILL_SETTINGS());
    EXPECT_FALSE(plain.bank);
}

TEST_F(Lookups, VendorFailures) {
    // Null settings mean the defaults, but settings of the wrong type, here the string "classic",
    // are an error.
    EXPECT_THROW(mb::fetch_vendor_bundle(*sb, "V3"), std::runtime_error);
    // The bank account is optional: even a server error there leaves the bundle usable without it.
    // The vendor row is not, so the same status on vendors reaches the caller.
    server.fail_table("vendor_bank_accounts", 500, "x");
    auto b = mb::fetch_vendor_bundle(*sb, "V1");
    EXPECT_FALSE(b.bank);
    server.fail_table("vendors", 500, "vendors down");
    EXPECT_THROW(mb::fetch_vendor_bundle(*sb, "V1"), mb::BackendError);
}

TEST_F(Lookups, StaffNamesFillOnlyWhatIsMissing) {
    // The placed-by id is null, so the assigned waiter s2 stands in for it; that row has an empty
    // name, so its username "bola" is used. The settled-by name is already filled and must not
    // become Ada.
    Json order = Json::parse(R"({"vendor_id": "V1", "placed_by_staff_name": "", "placed_by_staff_id": null,
        "assigned_waiter_id": "s2", "settled_by_staff_name": "Keep", "settled_by_staff_id": "s1",
        "verified_by_name": null, "verified_by_staff_id": "s3"})");
    mb::enrich_order_people(*sb, order);
    EXPECT_EQ(order["placed_by_staff_name"], "bola");
    EXPECT_EQ(order["settled_by_staff_name"], "Keep");
    EXPECT_EQ(order["verified_by_name"], "Chi");  // another vendor's staff still resolves
    // Only s2 and s3 are looked up. The null id and the name that was kept cost nothing.
    EXPECT_EQ(server.request_count("vendor_staff"), 2u);
}

TEST_F(Lookups, AnOrderCostsAtMostFourStaffQueries) {
    // No staff row matches "nobody", so the waiter is tried next, and the number 44 must match the
    // numeric id. That makes four queries: nobody, 44, s1 and s2.
    Json order = Json::parse(R"({"vendor_id": "V1", "placed_by_staff_id": "nobody", "assigned_waiter_id": 44,
        "settled_by_staff_id": "s1", "verified_by_staff_id": "s2"})");
    mb::enrich_order_people(*sb, order);
    EXPECT_EQ(order["placed_by_staff_name"], "Numeric");
    EXPECT_EQ(order["settled_by_staff_name"], "Ada");
    EXPECT_EQ(order["verified_by_name"], "bola");
    EXPECT_EQ(server.request_count("vendor_staff"), 4u);

    server.reset_counters();
    // With all three names present no query is made, even though a staff id is there to look up.
    Json named = {{"placed_by_staff_name", "A"}, {"settled_by_staff_name", "B"}, {"verified_by_name", "C"},
                  {"placed_by_staff_id", "s1"}};
    mb::enrich_order_people(*sb, named);
    EXPECT_EQ(server.request_count("vendor_staff"), 0u);
}

TEST_F(Lookups, ARefusedStaffQueryLeavesNamesEmptyAndABackendAwayIsThrown) {
    // Status 400 is a refusal that a retry would not change, so the order goes on without the
    // name. Status 500 further down means the backend is in trouble, and the error must come out.
    server.fail_table("vendor_staff", 400, "x");
    Json order = {{"placed_by_staff_id", "s1"}};
    EXPECT_NO_THROW(mb::enrich_order_people(*sb, order));
    EXPECT_FALSE(order.contains("placed_by_staff_name"));
    EXPECT_FALSE(mb::resolve_staff_name(*sb, "V1", Json("s1")));
    EXPECT_FALSE(mb::resolve_staff_name(*sb, "V1", Json("")));
    server.fail_table("vendor_staff", 500, "x");
    EXPECT_THROW(mb::enrich_order_people(*sb, order), mb::BackendError);
}

TEST_F(Lookups, StaffIdsThatAreNotFilledAreNeverLookedUp) {
    // These rows have the text forms of 0 and false as ids, so a lookup that turned such an id
    // into text would find a name and fail the test.
    server.insert("vendor_staff", Json{{"id", "0"}, {"vendor_id", "V1"}, {"name", "Zero"}, {"username", nullptr}});
    server.insert("vendor_staff", Json{{"id", "false"}, {"vendor_id", "V1"}, {"name", "False"}, {"username", nullptr}});
    for (const Json& id : {Json(0), Json(false), Json::array(), Json::object(), Json(0.0)}) {
        server.reset_counters();
        EXPECT_FALSE(mb::resolve_staff_name(*sb, "V1", id)) << id.dump();
        // An empty result alone could also come from a query that matched nothing; the count shows
        // that none was sent.
        EXPECT_EQ(server.request_count("vendor_staff"), 0u) << id.dump();
    }
}

TEST_F(Lookups, RoutingMaps) {
    auto m = maps("V1");
    // The nameless m2 gets the name "Main", and mX is absent because it belongs to V2.
    EXPECT_EQ(m.main_category_names,
              (std::map<std::string, std::string>{{"m1", "Kitchen"}, {"m2", "Main"}, {"m3", "Bar"}}));
    // Each item goes through its category to a main category: i1 to c1 to m1, i2 to c2 to m3, and
    // the numeric 12 becomes the key "12". Items i3 to i8 drop out because a link is null, empty,
    // zero, false or points to a category that does not exist.
    EXPECT_EQ(m.menu_to_main, (std::map<std::string, std::string>{{"i1", "m1"}, {"i2", "m3"}, {"12", "m1"}}));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(Lookups, RefusedRoutingQueriesWarnAndKeepWhatWasRead) {
    server.fail_table("main_menu_categories", 400, "cats refused");
    // The two maps fail independently: losing the category names still leaves all three item
    // routes.
    auto m = maps("V1");
    EXPECT_TRUE(m.main_category_names.empty());
    EXPECT_EQ(m.menu_to_main.size(), 3u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "⚠ Could not load main categories: Backend error (HTTP 400): cats refused");

    // Without this the main categories would go on failing and add a second warning.
    server.clear_failures();
    server.fail_table("menu_items", 403, "items refused");
    warnings.clear();
    m = maps("V1");
    EXPECT_EQ(m.main_category_names.size(), 3u);
    EXPECT_TRUE(m.menu_to_main.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "⚠ Could not build menu→category map: Backend error (HTTP 403): items refused");

    // A backend briefly away is no reason to print without the maps: the caller gets the error.
    for (const char* table : {"main_menu_categories", "menu_categories", "menu_items"}) {
        // Clears the previous table's failure, so each pass tests one failing table alone.
        server.clear_failures();
        server.fail_table(table, 503, "down");
        warnings.clear();
        try {
            maps("V1");
            ADD_FAILURE() << table << ": no error";
        } catch (const mb::BackendError& e) {
            EXPECT_TRUE(e.transient) << table;
        }
        // The error is either thrown or reported as a warning, not both.
        EXPECT_TRUE(warnings.empty()) << table;
    }
}

}  // namespace
