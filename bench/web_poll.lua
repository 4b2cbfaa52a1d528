-- wrk: every connection asks the scheme feed once a second, as an open mimic page does.
wrk.method = "GET"
wrk.path = "/1.json"
wrk.headers["Authorization"] = "Basic YmVuY2g6YmVuY2gtcGFzcw=="  -- bench:bench-pass
function delay()
  return 1000
end
