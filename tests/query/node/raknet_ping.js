// Sends one RakNet unconnected ping with jsp-raknet's client and prints the pong's text.
// Usage: node raknet_ping.js HOST PORT
const { Client } = require('jsp-raknet');

const [host, port] = process.argv.slice(2);
const client = new Client(host, Number(port));
const timer = setTimeout(() => {
  console.error('no pong');
  process.exit(1);
}, 5000);
client.ping((serverName) => {
  clearTimeout(timer);
  console.log(serverName);
  process.exit(0);
});
