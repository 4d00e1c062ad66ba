// A RakNet server from jsp-raknet that answers unconnected pings with the given text.
// Prints its UDP port once it listens, then serves until killed.
// Usage: node raknet_server.js PONG_TEXT
const { Server } = require('jsp-raknet');

const text = process.argv[2];
const server = new Server('127.0.0.1', 0, { toString: () => text });
server.listen().then(() => {
  console.log(server.socket.address().port);
});
