/** How long menus, popovers, pickers and the folder menu stay mounted while they animate out. */
export const EXIT_FAST_MS = 120;
/** The same for dialogs, toasts, notices and the floating windows' hide animation. */
export const EXIT_MS = 180;
/**
 * How long the new-recording button ignores presses after it took the live
 * card's place: it lands under the pointer that just pressed stop, and the
 * rest of a fast double or triple click on stop would start a new recording.
 */
export const REPLACED_STOP_GUARD_MS = 800;
/** The expanded sidebar's width; collapsed it is a rail of `RAIL_WIDTH`. */
export const SIDEBAR_WIDTH = 272;
export const RAIL_WIDTH = 48;
/** The meeting view's transcript panel, at the right of the page's column. */
export const TRANSCRIPT_PANEL_WIDTH = 420;
/**
 * The narrowest meeting column that still holds the title with its actions and
 * the player; below it, beside an open transcript panel, the sidebar folds.
 */
export const MIN_MEETING_COLUMN = 360;
/** Waveform resolution asked of the back end unless the caller names another. */
export const WAVEFORM_BINS = 1500;
/** The service's site, named in the welcome screen's browser note (the back end opens it). */
export const SERVICE_SITE_HOST = "sorvalen.app";
