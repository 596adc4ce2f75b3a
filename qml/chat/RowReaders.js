.pragma library

// The backend's row readers, each looked up once per backend and then held, for every bubble
// of the list. A method looked up on the backend is a new function object that first searches
// the backend's long list of methods for others of its name; that search cost several times
// the read itself.

let heldBackend = null
let held = Object.create(null)

// The reader `name` of `backend`, a function of the row index (and of any further argument
// the reader takes).
function reader(backend, name) {
    if (backend !== heldBackend) {
        heldBackend = backend
        held = Object.create(null)
    }
    let found = held[name]
    if (found === undefined) {
        found = backend[name]
        held[name] = found
    }
    return found
}
