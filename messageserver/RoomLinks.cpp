// Nothing of its own: a room's shared object is made of the room's library
// whole, so that linking it shows whether the room uses only what it links.
