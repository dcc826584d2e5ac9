-- wrk script for bench/load.sh. With VT_LOAD_IMAGE set, every request posts that file as the
-- multipart form the recognition route reads (field "image"); otherwise requests are plain GETs.
-- done() prints one machine-readable line: LOAD requests rps p50_ms p99_ms non2xx socket_errors.

local image_path = os.getenv("VT_LOAD_IMAGE")
if image_path ~= nil and image_path ~= "" then
  local f = assert(io.open(image_path, "rb"))
  local data = f:read("*a")
  f:close()
  local boundary = "vtload7d1f0c9e2b"
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
  wrk.body = "--" .. boundary .. "\r\n" ..
             "Content-Disposition: form-data; name=\"image\"; filename=\"sample.jpg\"\r\n" ..
             "Content-Type: image/jpeg\r\n\r\n" .. data .. "\r\n" ..
             "--" .. boundary .. "--\r\n"
end

-- A 200 whose body says success false is an error answered politely: counted apart.
failed = 0
function response(status, headers, body)
  if status == 200 and body ~= nil and string.find(body, "\"success\":%s*false") then
    failed = failed + 1
  end
end

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

function done(summary, latency, requests)
  local e = summary.errors
  local socket = e.connect + e.read + e.write + e.timeout
  local seconds = summary.duration / 1e6
  local soft = 0
  for _, t in ipairs(threads) do
    soft = soft + (t:get("failed") or 0)
  end
  io.write(string.format("LOAD %d %.1f %.2f %.2f %d %d %d\n", summary.requests, summary.requests / seconds,
                         latency:percentile(50) / 1000, latency:percentile(99) / 1000, e.status, socket, soft))
end
