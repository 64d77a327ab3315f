// A throwaway aedes broker for the tests: node AedesBroker.mjs MODULES_DIR.
// Listens on a loopback port the system picks and prints "listening PORT".
import {createServer} from 'node:net'
import {pathToFileURL} from 'node:url'

const {Aedes} = await import(pathToFileURL(`${process.argv[2]}/node_modules/aedes/aedes.js`).href)
const broker = await Aedes.createBroker()
broker.on('clientError', (client, error) => console.log(`client error ${client.id}: ${error.message}`))
broker.on('clientDisconnect', (client) => console.log(`client disconnected ${client.id}`))
const server = createServer(broker.handle)
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`))
process.on('SIGTERM', () => broker.close(() => server.close(() => process.exit(0))))
