from vt_server_fixtures import request


def test_open_bind_guards_the_api(open_server):
    assert request(open_server.port, "GET", "/api/history").status == 401
    assert open_server.request("GET", "/api/health")[0] == 200
