-- wrk: POST with an empty body.
wrk.method = "POST"
