// Preloaded (node --require) into a server that only prints the port it was told: started with
// PORT=0 it binds a port of the kernel's choosing, and this tells the port actually bound, on
// standard error, as "bound port N", so the test connects to what the server itself holds.
const net = require("node:net");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  this.once("listening", () => {
    const a = this.address();
    if (a && typeof a === "object") process.stderr.write(`bound port ${a.port}\n`);
  });
  return listen.apply(this, args);
};
