// The page's one transport, shared by the root and every screen.
import { createTransport } from "../lib/transport.js";

export const { api } = createTransport();
