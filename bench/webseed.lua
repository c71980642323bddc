-- Range GETs of RANGE_SIZE bytes at random offsets of a FILE_SIZE-byte file, on the URL's path.
-- The gateway and nginx get exactly these requests; wrk counts replies of 400 and above.
local file_size = tonumber(os.getenv("FILE_SIZE"))
local range_size = tonumber(os.getenv("RANGE_SIZE") or "262144")

init = function() math.randomseed(os.time() + math.random(1, 1000000)) end

request = function()
  local start = math.random(0, file_size - range_size)
  return wrk.format("GET", nil, { ["Range"] = string.format("bytes=%d-%d", start, start + range_size - 1) })
end

done = function(summary) io.write(string.format("error replies: %d\n", summary.errors.status)) end
