-- Announces for one info hash with a fresh peer id and port each time; the swarm grows
-- during the run as a real one would. Both trackers get exactly these requests.
local info_hash = os.getenv("INFO_HASH_ESCAPED")
local counter = 0
math.randomseed(os.time())
local prefix = string.format("-WRK%04d-", math.random(0, 9999))
request = function()
  counter = counter + 1
  local peer = string.format("%s%012d", prefix, counter)
  local port = 10000 + (counter % 50000)
  local path = "/announce?info_hash=" .. info_hash .. "&peer_id=" .. peer .. "&port=" .. port ..
      "&uploaded=0&downloaded=0&left=1000&compact=1&numwant=50"
  return wrk.format("GET", path, { ["Connection"] = "close" })
end
