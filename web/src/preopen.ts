// The page's own script, run as the page is read (the build puts it into index.html): a page that
// starts signed in opens the chat's engine socket before the application's code has arrived.
import { openEarlySocket, startsSignedIn } from "./early";

if (startsSignedIn()) openEarlySocket();
