// rcheevos links and its client can be made and destroyed with our memory-read and server-call callbacks.
#include <gtest/gtest.h>
#include <rc_client.h>
#include <rc_hash.h>

namespace {

uint32_t readMemory(uint32_t, uint8_t* buffer, uint32_t size, rc_client_t*) {
    for (uint32_t i = 0; i < size; ++i) buffer[i] = 0;
    return size;
}

int s_serverCalls = 0;

void serverCall(const rc_api_request_t*, rc_client_server_callback_t callback, void* callbackData, rc_client_t*) {
    ++s_serverCalls;
    // No network in tests: answer as a transport that could not connect.
    rc_api_server_response_t response{};
    response.http_status_code = RC_API_SERVER_RESPONSE_CLIENT_ERROR;
    callback(&response, callbackData);
}

}  // namespace

TEST(RcheevosSmoke, ClientIsCreatedConfiguredAndDestroyed) {
    rc_client_t* client = rc_client_create(readMemory, serverCall);
    ASSERT_NE(client, nullptr);
    rc_client_set_hardcore_enabled(client, 0);
    EXPECT_EQ(rc_client_get_hardcore_enabled(client), 0);
    EXPECT_EQ(rc_client_get_user_info(client), nullptr);  // nobody logged in

    // A login goes through our server-call hook and its failure comes back through the callback.
    struct Outcome { bool called = false; int result = 0; } outcome;
    rc_client_begin_login_with_token(
        client, "player", "token",
        [](int result, const char*, rc_client_t*, void* userdata) {
            auto* o = static_cast<Outcome*>(userdata);
            o->called = true;
            o->result = result;
        },
        &outcome);
    EXPECT_EQ(s_serverCalls, 1);
    EXPECT_TRUE(outcome.called);
    EXPECT_NE(outcome.result, RC_OK);

    rc_client_destroy(client);
}
