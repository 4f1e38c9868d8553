// The icon set of the UI: line icons drawn at a stroke width of 1.5 unless
// a caller asks for another.
import {
  Archive as LArchive,
  Check as LCheck,
  ChevronDown as LChevronDown,
  ChevronRight as LChevronRight,
  ChevronUp as LChevronUp,
  CircleHelp as LCircleHelp,
  Copy as LCopy,
  Download as LDownload,
  Ellipsis as LEllipsis,
  FilePen as LFilePen,
  Folder as LFolder,
  Inbox as LInbox,
  LoaderCircle as LLoaderCircle,
  Mail as LMail,
  MailOpen as LMailOpen,
  Mic as LMic,
  Minus as LMinus,
  Paperclip as LPaperclip,
  PenLine as LPenLine,
  Plus as LPlus,
  RefreshCw as LRefreshCw,
  Search as LSearch,
  Send as LSend,
  Sparkles as LSparkles,
  Square as LSquare,
  Star as LStar,
  Trash2 as LTrash2,
  TriangleAlert as LTriangleAlert,
  User as LUser,
  X as LX,
  type LucideIcon,
  type LucideProps,
} from "lucide-react";

export const ICON_STROKE_WIDTH = 1.5;

export type IconProps = LucideProps;
export type IconComponent = (props: IconProps) => React.JSX.Element;

function lined(Icon: LucideIcon, name: string): IconComponent {
  const Lined = (props: IconProps) => <Icon strokeWidth={ICON_STROKE_WIDTH} {...props} />;
  Lined.displayName = name;
  return Lined;
}

export const Archive = lined(LArchive, "Archive");
export const Check = lined(LCheck, "Check");
export const ChevronDown = lined(LChevronDown, "ChevronDown");
export const ChevronRight = lined(LChevronRight, "ChevronRight");
export const ChevronUp = lined(LChevronUp, "ChevronUp");
export const CircleHelp = lined(LCircleHelp, "CircleHelp");
export const Copy = lined(LCopy, "Copy");
export const Download = lined(LDownload, "Download");
export const Ellipsis = lined(LEllipsis, "Ellipsis");
export const FilePen = lined(LFilePen, "FilePen");
export const Folder = lined(LFolder, "Folder");
export const Inbox = lined(LInbox, "Inbox");
export const LoaderCircle = lined(LLoaderCircle, "LoaderCircle");
export const Mail = lined(LMail, "Mail");
export const MailOpen = lined(LMailOpen, "MailOpen");
export const Mic = lined(LMic, "Mic");
export const Minus = lined(LMinus, "Minus");
export const Paperclip = lined(LPaperclip, "Paperclip");
export const PenLine = lined(LPenLine, "PenLine");
export const Plus = lined(LPlus, "Plus");
export const RefreshCw = lined(LRefreshCw, "RefreshCw");
export const Search = lined(LSearch, "Search");
export const Send = lined(LSend, "Send");
export const Sparkles = lined(LSparkles, "Sparkles");
export const Square = lined(LSquare, "Square");
export const Star = lined(LStar, "Star");
export const Trash2 = lined(LTrash2, "Trash2");
export const TriangleAlert = lined(LTriangleAlert, "TriangleAlert");
export const User = lined(LUser, "User");
export const X = lined(LX, "X");
