// Asks a Minecraft server for its status with minecraft-server-util and prints what it read.
// Usage: node slp_status.js HOST PORT
const { status } = require('minecraft-server-util');

const [host, port] = process.argv.slice(2);
status(host, Number(port), { enableSRV: false, timeout: 5000 })
  .then((r) => {
    console.log(JSON.stringify({ online: r.players.online, max: r.players.max, motd: r.motd.clean }));
  })
  .catch((e) => {
    console.error(String(e && e.message ? e.message : e));
    process.exit(1);
  });
